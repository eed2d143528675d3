#pragma once

// The allocator policy of every program we ship, set once at the start of
// main, before any other thread exists.

namespace vesk::core {

// glibc: two arenas whatever the core count, so that what freed clips leave
// in the heap does not grow with the cores. Nothing elsewhere (Windows keeps
// its own heap).
void use_allocator_policy();

// A large buffer (a clip's text) was freed, or is about to be. The heap
// keeps such buffers for the next clip; give_back_freed_memory(), called
// from a timer, returns its free pages to the system once, a little later,
// when the copies made for the phones have gone too.
void note_large_buffers_freed();
void give_back_freed_memory();

}  // namespace vesk::core
