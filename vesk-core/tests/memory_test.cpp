// The allocator policy takes effect: it once compiled to nothing, because
// the test for glibc came before any header that tells it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vesk/core/memory.hpp"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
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

std::size_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// 32 MiB of small blocks freed below one still in use stay resident (the
// heap's top cannot shrink past it) until they are given back: not at once,
// and once 400 ms have passed since they were noted (half of it at least).
TEST(AllocatorPolicy, NotedBuffersAreGivenBackALittleLater) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            use_allocator_policy();
            std::vector<void*> blocks;
            for (int i = 0; i < 8192; ++i) {
                blocks.push_back(std::malloc(4000));
                std::memset(blocks.back(), 1, 4000);
            }
            void* pin = std::malloc(64);
            for (void* block : blocks) std::free(block);
            const std::size_t freed = resident_kib();
            note_large_buffers_freed();
            give_back_freed_memory();
            const std::size_t at_once = resident_kib();
            std::this_thread::sleep_for(std::chrono::milliseconds(450));
            give_back_freed_memory();
            const std::size_t later = resident_kib();
            std::free(pin);
            std::fprintf(stderr, "resident: %zu %zu %zu\n", freed, at_once, later);
            std::exit(at_once + 4096 > freed && 2 * later < freed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "resident: ");
}

}  // namespace
}  // namespace vesk::core
#endif
