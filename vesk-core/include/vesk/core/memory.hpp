#pragma once

// The allocator policy of every program we ship, set once at the start of
// main, before any other thread exists.

namespace vesk::core {

// glibc: two arenas whatever the core count, so that what freed clips leave
// in the heap does not grow with the cores. Nothing elsewhere (Windows keeps
// its own heap).
void use_allocator_policy();

}  // namespace vesk::core
