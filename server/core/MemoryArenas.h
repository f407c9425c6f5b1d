// The C library's memory arenas of the server process, and when their free memory goes back to
// the system.
//
// glibc gives up to eight arenas per processor to a process with many threads; every session
// thread that allocates may take one. An arena keeps the memory that its threads freed resident
// (as the top of its heap and as free chunks between those still in use), and malloc_trim
// returns only what lies in free chunks. A burst of some 400 sessions so left the server about
// 35 MiB above its start-up level for good, in 120 arenas.
#pragma once

namespace telvina {

// Bounds the number of malloc arenas to mallocArenas, unless MALLOC_ARENA_MAX says otherwise, and
// fixes the size from which a block is mapped on its own at mappedBlockBytes, unless
// MALLOC_MMAP_THRESHOLD_ says otherwise. Main thread, at start-up, before any other thread runs.
void boundMallocArenas();

// Returns the arenas' free memory to the system (malloc_trim), at most once a second however
// often it is called. Any thread; a session thread that ends after its idle time calls it, when
// the sessions of a burst have ended and their memory is free but still resident.
void returnFreeMemory();

// Session threads mostly wait on their sockets, and each thread's own cache serves most small
// allocations without taking an arena's lock.
inline constexpr int mallocArenas = 4;

// Long unfinished lines are the large blocks a peer makes the server hold. glibc raises its
// threshold to the size of each mapped block freed (up to 32 MiB), after which such lines come
// from the arenas and stay resident when freed. A fixed threshold gives each back when freed.
inline constexpr int mappedBlockBytes = 128 * 1024;

} // namespace telvina
