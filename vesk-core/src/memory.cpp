#include "vesk/core/memory.hpp"

// Any standard header brings in the C library's own, which says whether it
// is glibc: tested before one is included, the policy would vanish unseen.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vesk::core {

void use_allocator_policy() {
#ifdef __GLIBC__
    // glibc gives each thread that meets a busy arena another one, up to
    // eight per core, and a freed block stays in the arena that made it: the
    // memory a queue of clips leaves behind then grows with the core count.
    // Two arenas serve our few threads. glibc's thresholds stay its own:
    // setting any of them maps every large buffer on its own, and a 1 MiB
    // clip then paid its fresh pages and an unmap felt on every worker's
    // core for each buffer (the 1 MiB median went from 1.5 to 2.5 ms).
    mallopt(M_ARENA_MAX, 2);
#endif
}

namespace {
using Clock = std::chrono::steady_clock;
// When large buffers were last noted; 0 once given back.
std::atomic<Clock::rep> g_noted{0};
}  // namespace

void note_large_buffers_freed() {
    g_noted = std::max<Clock::rep>(1, Clock::now().time_since_epoch().count());
}

void give_back_freed_memory() {
    const Clock::rep noted = g_noted.load();
    if (noted == 0) return;
    const auto since = Clock::now().time_since_epoch() - Clock::duration(noted);
    if (since < std::chrono::milliseconds(400)) return;
    Clock::rep expected = noted;
    if (!g_noted.compare_exchange_strong(expected, 0)) return;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace vesk::core
