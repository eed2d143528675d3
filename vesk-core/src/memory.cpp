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
    // Two arenas serve our few threads. A fixed mmap threshold (a set value
    // turns off glibc's sliding one, which climbs to the largest block freed
    // and keeps later ones in the heap) maps each large buffer on its own, so
    // freeing it gives the memory back at once; a low trim threshold returns
    // the heap's free top too.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 512 << 10);
#endif
}

}  // namespace vesk::core
