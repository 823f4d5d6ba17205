/* The accept path (acceptor.cc, admission.cc) as a Promela model, for
 * spin to check over every interleaving of a small configuration: two
 * users, a cap of 3, two worker threads at most (a third cannot start, and
 * one start fails on its own, lowering the cap until a thread starts
 * again), workers that wait in accept4 on a listener whose wait ends, or
 * for the loop's hand-off, and connections that end.
 *
 * Each inline is named after the C++ function it stands for, and
 * tests/accept_path_model.sh checks that those functions exist and that the
 * code's constants are those named here.  One step of the model is one
 * section under one lock in the code (Admission::mu_, Acceptor::mu_, the
 * acceptor's lock with the admission's taken inside it), or one system call.
 *
 *   spin -a server/accept_path.pml && cc -DSAFETY -DCOLLAPSE -o pan pan.c && ./pan
 *   spin -DFAULT=1 -a ...        a planted fault: the check must fail
 *   spin -DCONNECTIONS=4 -a ...  more connections: 15 million states, 0.8 GB
 *
 * Faults: 1 a room not given back on a refusal; 2 the worker's room checked
 * against the connections held alone; 3 a hand-off that never wakes its
 * worker (a lost wake-up); 4 the workers' bound checked against the hand-off
 * waiters alone; 5 a cap that does not come back once threads start. */

#ifndef FAULT
#define FAULT 0
#endif

/* The code's constants (acceptor.h), compared by the test. */
#define CODE_MAX_WAITING 64
#define CODE_WAIT_SECONDS 5

/* The configuration checked. */
#define CAP 3
#define USERS 2
#define WORKERS 2      /* threads that can run at once */
#define MAX_WAITING 1  /* scaled down from CODE_MAX_WAITING */
#ifndef CONNECTIONS
#define CONNECTIONS 3  /* made by the clients, each of either user */
#endif
#define SHARE_MAX 2    /* the most one user holds of CAP 3: (CAP + 1) / 2 */
#define NONE 255

byte cap = CAP;
byte held;
byte reserved;
byte connsOf[USERS];
bool lowered;          /* the cap came down and has not come back since */

/* The acceptor. */
byte workers;
byte inAccept;
byte handOffLen;
byte handOffList[WORKERS];
bool listed[WORKERS];
bool handed[WORKERS];
byte handedConn[WORKERS];
bool busy[WORKERS];    /* worker ids in use */
bool workersAccept;    /* the listener's wait could be bounded */
byte startFailures;    /* starts that failed for no lack of threads */

/* The listen queue: the user of each connection waiting there. */
chan backlog = [CONNECTIONS] of { byte };
byte accepted;
byte served;
byte refused;
byte loopRoom;         /* the loop's room, reserved for its accept4 */
byte loopTimeouts;

inline invariants() {
  assert(held + reserved <= cap);
  assert(inAccept + handOffLen <= MAX_WAITING);
  assert(connsOf[0] <= SHARE_MAX && connsOf[1] <= SHARE_MAX);
  assert(connsOf[0] + connsOf[1] <= held)
}

/* Admission::tryReserve: room once held + reserved is below the cap. */
inline tryReserve(ok) {
#if FAULT == 2
  if
  :: held < cap -> reserved++; ok = true
  :: else -> ok = false
  fi
#else
  if
  :: held + reserved < cap -> reserved++; ok = true
  :: else -> ok = false
  fi
#endif
}

/* Admission::admit: the room becomes a slot of user u, or is given back
 * when u holds as many as the cap has free. */
inline admit(u, ok) {
  if
  :: cap > held && connsOf[u] < cap - held ->
       reserved--; held++; connsOf[u]++; ok = true
  :: else ->
#if FAULT != 1
       reserved--;
#endif
       refused++; ok = false
  fi
}

/* Admission::lowerToTaken */
inline lowerToTaken() {
  if
  :: held + reserved < cap ->
       cap = (held + reserved > 0 -> held + reserved : 1); lowered = true
  :: else -> skip
  fi
}

/* Acceptor::capComesBack, Admission::comeBack: once a thread starts, the
 * cap comes back to what the tasks left leave beside the connections held
 * (capAfterShortage), at least one more than those, at most the cap it was
 * made with, and never below what it is. */
inline capComesBack() {
  if
  :: lowered ->
       byte back = held + WORKERS - workers;
       if
       :: back < held + 1 -> back = held + 1
       :: else -> skip
       fi;
       if
       :: back > CAP -> back = CAP
       :: else -> skip
       fi;
#if FAULT != 5
       if
       :: back > cap -> cap = back
       :: else -> skip
       fi;
#endif
       lowered = false;
       assert(cap > held)
  :: else -> skip
  fi
}

/* Acceptor::handOff: the last waiter is taken off the list and given the
 * connection under the lock; it is woken after. */
inline handOff(conn, w, ok) {
  atomic {
    if
    :: handOffLen > 0 ->
         handOffLen--; w = handOffList[handOffLen]; listed[w] = false;
         handedConn[w] = conn; ok = true
    :: else -> ok = false
    fi;
    invariants()
  }
  if
  :: ok ->
#if FAULT != 3
       handed[w] = true
#else
       skip
#endif
  :: else -> skip
  fi
}

/* Acceptor::startWorker: a thread for the connection, or a failure that
 * lowers the cap and keeps the connection with the loop. */
inline startWorker(conn, ok) {
  atomic {
    if
    :: workers < WORKERS && startFailures == 0 -> startFailures++; ok = false
    :: workers < WORKERS ->
         byte id = 0;
         do
         :: busy[id] -> id++
         :: else -> break
         od;
         busy[id] = true; workers++; run worker(id, conn); ok = true
    :: else -> ok = false
    fi;
    if
    :: ok -> capComesBack()
    :: else -> lowerToTaken()
    fi;
    invariants()
  }
}

/* Acceptor::awaitNoneAccepting: no worker waits in accept4.  A worker
 * may begin to wait there right after; the loop's room is reserved then. */
inline awaitNoneAccepting() {
  inAccept == 0
}

/* Admission::reserve, blocking until held + reserved is below the cap;
 * while the cap is lowered, Admission::reserveFor, which may end without
 * room for the loop to try whether a thread starts (threadStarts). */
inline reserve(ok) {
  if
  :: atomic { held + reserved < cap -> reserved++; loopRoom = 1; ok = true; invariants() }
  :: atomic { lowered -> ok = false;
              if
              :: workers < WORKERS -> capComesBack()
              :: else -> skip
              fi;
              invariants() }
  fi
}

/* The accept loop: Acceptor::acceptOne, again and again. */
active proctype acceptLoop() {
  byte u;
  byte waiting = NONE;
  byte w;
  bool ok;
end_loop:
  do
  :: waiting == NONE ->
       awaitNoneAccepting();
       reserve(ok);
       if
       :: !ok -> goto end_loop
       :: else -> skip
       fi;
       /* acceptReserved: accept4, then admit */
end_accept:
       if
       :: atomic { backlog?u -> accepted++; loopRoom = 0; admit(u, ok);
                   if :: ok -> waiting = u :: else -> skip fi; invariants() }
       :: atomic { workersAccept && loopTimeouts < 2 ->
                   loopTimeouts++; reserved--; loopRoom = 0; invariants() }
       fi
  :: waiting != NONE ->
       handOff(waiting, w, ok);
       if
       :: ok -> waiting = NONE
       :: else ->
            startWorker(waiting, ok);
            if
            :: ok -> waiting = NONE
            :: else -> skip  /* the pause, then the same connection again */
            fi
       fi
  od
}

/* A worker: serves its connection, then waits for its next one
 * (Acceptor::work, Acceptor::next, Acceptor::waitForHandOff). */
proctype worker(byte me; byte conn) {
  byte u = conn;
  byte got;
  bool ok;
serve:
  /* The connection is served to its end: its share is given back, then
   * its room, once its descriptor is closed (Server::handle). */
  served++;
  atomic { connsOf[u]--; invariants() }
  atomic { held--; invariants() }
next:
  atomic {
#if FAULT == 4
    if
    :: handOffLen >= MAX_WAITING -> goto quit
    :: else -> skip
    fi;
#else
    if
    :: inAccept + handOffLen >= MAX_WAITING -> goto quit
    :: else -> skip
    fi;
#endif
    ok = false;
    if
    :: workersAccept -> tryReserve(ok)
    :: else -> skip
    fi;
    if
    :: ok -> inAccept++
    :: else ->
         handOffList[handOffLen] = me; handOffLen++; listed[me] = true
    fi;
    invariants()
  }
  if
  :: ok -> goto inAccept4
  :: else -> goto waitHandOff
  fi;
inAccept4:
  /* acceptReserved on the worker's own thread; the listener's wait ends. */
  if
  :: atomic { backlog?got -> accepted++; admit(got, ok); inAccept--; invariants();
              if :: ok -> u = got; goto serve :: else -> goto next fi }
  :: atomic { reserved--; inAccept--; invariants(); goto quit }
  fi;
waitHandOff:
  /* try_acquire_for: the hand-off, or the deadline at any moment. */
  if
  :: atomic { handed[me] -> handed[me] = false; u = handedConn[me]; goto serve }
  :: atomic {
       listed[me] ->
         /* still listed: taken off before it goes */
         byte i = 0;
         do
         :: handOffList[i] == me -> break
         :: else -> i++
         od;
         do
         :: i + 1 < handOffLen -> handOffList[i] = handOffList[i + 1]; i++
         :: else -> break
         od;
         handOffLen--; listed[me] = false; invariants(); goto quit
     }
  :: atomic { !listed[me] && !handed[me] -> skip }
     /* past its deadline, off the list: a hand-off has begun, and its
      * wake-up follows at once; nothing else may hold it here. */
     handed[me];
     atomic { handed[me] = false; u = handedConn[me]; goto serve }
  fi;
quit:
  atomic { busy[me] = false; workers-- }
}

/* The clients: each connection of either user. */
active proctype clients() {
  byte made = 0;
  do
  :: made < CONNECTIONS -> backlog!0; made++
  :: made < CONNECTIONS -> backlog!1; made++
  :: else -> break
  od
}

/* Whether the listener's wait can be bounded: either way. */
init {
  if
  :: workersAccept = true
  :: workersAccept = false
  fi
}

/* Once nothing can move: every connection accepted, and served or closed;
 * nothing held or reserved but the loop's room for its next accept; a cap
 * still down only while the loop waits in accept4 with room, to try a
 * thread again once the next connection or its timeout comes. */
active proctype quiet() {
  timeout ->
    assert(len(backlog) == 0);
    assert(accepted == CONNECTIONS && accepted == served + refused);
    assert(held == 0 && inAccept == 0 && handOffLen == 0 && workers == 0);
    assert(reserved == loopRoom);
    assert(!lowered || (loopRoom == 1 && cap > held))
}
