// Stops a program built with an older standard than C++20 with a plain
// reason, before the first use of a C++20 type gives a less helpful one.
// Every public header includes it first.
#pragma once

#if __cplusplus < 202002L
#error "vardok's protocol library needs C++20 (-std=c++20 or later)"
#endif
