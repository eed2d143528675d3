#include "vesk/core/memory.hpp"

// Any standard header brings in the C library's own, which says whether it
// is glibc: tested before one is included, the policy would vanish unseen.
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

}  // namespace vesk::core
