// The first steps of both programs, in main before anything else:
//
//   if (!vardok::startSafely()) return 1;
//
// In this order: the process becomes undumpable (no other process of its
// user may trace it or read its memory, and a crash writes no core file);
// descriptors 0-2 are made sure to be open, so that nothing opened later
// becomes a standard stream; the codec's diagnostic line goes out under
// the log's lock; SIGPIPE and SIGXFSZ are ignored, so that a console whose
// reader has gone or whose file is at its size limit drops its lines
// instead of ending the program.
#pragma once

namespace vardok {

// False when a step failed: its log line is out where one can be written
// (nowhere, when the standard streams cannot be opened), and main returns 1.
bool startSafely();

}  // namespace vardok
