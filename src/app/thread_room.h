#pragma once

#include <string>

// Qt starts threads of its own (the X event reader, D-Bus, and a pool that converts large images
// while the main thread waits on a semaphore for it). Where the address space is limited
// (RLIMIT_AS, a memory cgroup's ulimit), the default 8 MiB stacks and 64 MiB malloc arenas run it
// out after a few threads, and a pool thread that cannot start leaves that wait without end.
// So where a limit is set, threads get small stacks and share one arena; and a thread that cannot
// be started at all is said to be the problem before anything starts.

// Returns why no thread can be started, or nothing when one can.
std::string MakeRoomForThreads();

// From here on a thread Qt cannot start ends the program at once, with what was converted on
// disk and the rest on record, instead of leaving it waiting for work nobody will do.
void EndWhereAThreadCannotStart();
