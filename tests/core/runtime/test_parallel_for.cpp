#include "core/runtime/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

using orvik::parallel_for;

TEST(ParallelFor, VisitsEveryItemOnce) {
    struct Case {
        size_t count, chunk;
        unsigned threads;
    };
    // Counts that do and do not divide into chunks; more threads than chunks;
    // a zero chunk (treated as 1); 0 threads meaning all available.
    for (const Case& c :
         {Case{0, 4, 2}, Case{1, 4, 8}, Case{1000, 7, 3}, Case{1000, 1000, 4}, Case{999, 0, 0}, Case{5000, 16, 0}}) {
        std::vector<std::atomic<int>> visits(c.count);
        parallel_for(c.count, c.chunk, c.threads, [&](size_t begin, size_t end) {
            ASSERT_LT(begin, end);
            for (size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
        });
        for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(visits[i].load(), 1) << i;
    }
    EXPECT_GE(orvik::available_hardware_threads(), 1u);
}

TEST(ParallelFor, RethrowsTheFirstErrorAfterAllThreadsStop) {
    std::atomic<int> running{0};
    EXPECT_THROW(parallel_for(10000, 10, 4,
                              [&](size_t begin, size_t) {
                                  running.fetch_add(1);
                                  if (begin == 500) throw std::invalid_argument("bad item");
                                  running.fetch_sub(1);
                              }),
                 std::invalid_argument);
    // Only the throwing chunk is left counted: every other body had returned.
    EXPECT_EQ(running.load(), 1);
}

}  // namespace
