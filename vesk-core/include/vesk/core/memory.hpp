#pragma once

// The allocator policy of every program we ship, set once at the start of
// main, before any other thread exists.

namespace vesk::core {

// glibc: two arenas whatever the core count, and large buffers (a clip, its
// sealed copies) mapped on their own so that freeing one gives it back at
// once. Nothing elsewhere (Windows keeps its own heap).
void use_allocator_policy();

}  // namespace vesk::core
