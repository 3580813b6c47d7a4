// The memory allocator of a process that runs from login to logout, often for
// weeks. The stand-in tunes glibc's malloc, which otherwise gives each new
// thread an arena of its own (up to eight per core) and keeps free pages in
// each: a daemon whose threads come and go grows with no end. A macOS build
// would leave the zones as they are and give memory back with
// malloc_zone_pressure_relief(nullptr, 0).
#pragma once

#include <cstddef>

namespace krelo::platform {

// The arenas the allocator uses at most, the main one included, however many
// threads there are. Fewer arenas hold less free memory between releases but
// make threads wait on each other's arena locks: with two, status under
// sixteen clients at once ran at 0.8 of its rate and cost half again the CPU;
// four keep it at par, and with spare relay workers ending after a burst the
// memory still levels off.
inline constexpr int kAllocatorArenas = 4;

// Blocks of this size and up are mapped apart and unmapped when freed.
inline constexpr std::size_t kAllocatorMappedFrom = 4 * 1024 * 1024;

// What an arena keeps free at its top before giving it back between the
// releases below. The relay's workers share the few arenas, and their bodies
// of a MiB or two, grown chunk by chunk, move an arena's top by more than
// 8 MiB: at that threshold the pages went back and were faulted in again on
// every request, which doubled the relay's CPU time for such bodies.
inline constexpr std::size_t kAllocatorKeptAtTop = 8 * kAllocatorMappedFrom;

// Sets the allocator up for a long run: at most kAllocatorArenas arenas, large
// blocks mapped apart, the threshold for giving back fixed (glibc would
// otherwise raise both after frees). Once per process is enough; the arena
// bound holds only if it comes before the process has run many threads, so
// the daemon calls it first thing in main.
void configure_allocator_for_long_run();

// Gives the free pages the allocator holds back to the system. For the end of
// a burst (a sync pass, a relay worker retiring, a large request); it walks
// every arena, so not for every request.
void release_free_memory();

// How many times release_free_memory ran in this process.
std::size_t free_memory_releases();

// Calls release_free_memory when it goes out of scope, however its scope ends.
struct ReleaseFreeMemoryAtExit {
    ReleaseFreeMemoryAtExit() = default;
    ReleaseFreeMemoryAtExit(const ReleaseFreeMemoryAtExit&) = delete;
    ReleaseFreeMemoryAtExit& operator=(const ReleaseFreeMemoryAtExit&) = delete;
    ~ReleaseFreeMemoryAtExit() { release_free_memory(); }
};

}  // namespace krelo::platform
