#include "krelo-core/platform/allocator.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace krelo::platform {
namespace {

// Under AddressSanitizer its allocator serves every block and glibc's is never
// set up: trimming glibc's from a worker thread would set it up there, which
// glibc's bookkeeping at that thread's exit then fails on.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcAllocates = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kGlibcAllocates = false;
#else
constexpr bool kGlibcAllocates = true;
#endif
#else
constexpr bool kGlibcAllocates = true;
#endif

std::atomic<std::size_t> releases{0};

}  // namespace

void configure_allocator_for_long_run() {
    static std::once_flag once;
    std::call_once(once, [] {
        if constexpr (!kGlibcAllocates) return;
        // glibc fixes its arena limit when the ninth arena is wanted, so this
        // must come before the process has had that many threads.
        ::mallopt(M_ARENA_MAX, kAllocatorArenas);
        // From 4 MiB up a block is mapped apart: the stand-in's messages and
        // the relay's largest bodies go back to the system when freed. Below
        // that, blocks come from the arenas, so a relay body of a MiB or so
        // reuses pages already faulted in rather than mapping and clearing
        // new ones for every request (a quarter of a MiB cost the relay 40% of
        // its 1 MiB throughput).
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMappedFrom));
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorKeptAtTop));
    });
}

void release_free_memory() {
    // Hands back every whole free page inside the arenas, not only the top
    // of the main one.
    if constexpr (kGlibcAllocates) ::malloc_trim(0);
    releases.fetch_add(1, std::memory_order_relaxed);
}

std::size_t free_memory_releases() { return releases.load(std::memory_order_relaxed); }

}  // namespace krelo::platform
