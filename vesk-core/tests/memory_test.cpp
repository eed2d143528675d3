// The allocator policy takes effect: it once compiled to nothing, because
// the test for glibc came before any header that tells it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "vesk/core/memory.hpp"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vesk::core {
namespace {

// The heaps glibc reports, one per arena.
int arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return -1;
    malloc_info(0, out);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);
    int n = 0;
    for (auto at = report.find("<heap nr="); at != std::string::npos;
         at = report.find("<heap nr=", at + 1))
        ++n;
    return n;
}

// Eight threads that allocate at once would get an arena each; in a process
// of its own, so that no earlier test's threads have made arenas already.
TEST(AllocatorPolicy, EightThreadsAllocatingAtOnceShareTwoArenas) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            use_allocator_policy();
            std::barrier all(8);
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&all] {
                    void* block = std::malloc(4096);
                    all.arrive_and_wait();
                    std::free(block);
                    all.arrive_and_wait();
                });
            for (auto& t : threads) t.join();
            const int n = arenas();
            std::fprintf(stderr, "arenas: %d\n", n);
            std::exit(n >= 1 && n <= 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "arenas: [12]\n");
}

}  // namespace
}  // namespace vesk::core
#endif
