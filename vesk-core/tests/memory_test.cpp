// The allocator policy takes effect: it once compiled to nothing, because
// the test for glibc came before any header that tells it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vesk/core/memory.hpp"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>

namespace vesk::core {
namespace {

// glibc's own threshold climbs to the largest mapped block freed, so that a
// later buffer of a few hundred KiB stays in the heap (and in memory) after
// it is freed; with the policy's fixed one it is mapped on its own.
TEST(AllocatorPolicy, ABufferPastTheThresholdIsMappedEvenAfterALargerOneWasFreed) {
    use_allocator_policy();
    void* large = std::malloc(8 << 20);
    ASSERT_NE(large, nullptr);
    std::memset(large, 1, 8 << 20);
    std::free(large);
    const auto before = mallinfo2().hblks;
    void* buffer = std::malloc(300 << 10);
    ASSERT_NE(buffer, nullptr);
    const auto during = mallinfo2().hblks;
    std::free(buffer);
    EXPECT_EQ(during, before + 1);
}

}  // namespace
}  // namespace vesk::core
#endif
