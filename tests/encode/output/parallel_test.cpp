/*
 * Tests the pool from `compression_pool(n)`, which runs a task once for each index of a batch. A
 * batch must finish with each result in its own slot, stop at the first error, and turn an
 * exception thrown by a task into the batch's error. A task may itself start a nested batch on the
 * same pool.
 */
#include "encode/output/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(CompressionPool, ThreadCountIsAtLeastOne) {
    // A request for zero threads is raised to one.
    EXPECT_EQ(compression_pool(0)->threads(), 1u);
    EXPECT_EQ(compression_pool(1)->threads(), 1u);
    EXPECT_EQ(compression_pool(3)->threads(), 3u);
}

TEST(CompressionPool, ResultsKeepTheirIndexWhateverThePoolSize) {
    for (std::size_t workers : {1, 2, 4}) {
        auto pool = compression_pool(workers);
        ASSERT_TRUE(pool);
        std::vector<std::size_t> squares(1000);
        // Each task writes only `squares[i]`, so no locking is needed. A missed or misplaced index
        // shows up in the check that follows.
        ASSERT_TRUE(pool->run(squares.size(), [&](std::size_t i) -> EncodeResult<void> {
            squares[i] = i * i;
            return {};
        }));
        for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i) << workers;
    }
}

TEST(CompressionPool, FirstErrorStopsTheBatch) {
    // One thread: the order is fixed, so nothing after the failing task runs.
    auto single = compression_pool(1);
    std::atomic<std::size_t> started{0};
    // With one thread, tasks start in index order: indexes 0, 1, 2 and 3 start, 3 fails, and no
    // later task starts, so `started` is 4.
    auto failed = single->run(100, [&](std::size_t i) -> EncodeResult<void> {
        ++started;
        if (i == 3) return conversion_error("task {} failed", i);
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "task 3 failed");
    EXPECT_EQ(started.load(), 4u);

    // Several threads: the error is one of the failing tasks', and the batch
    // stops long before every task has started.
    auto pool = compression_pool(4);
    started = 0;
    // Every task fails here. Other threads may start a few more tasks before they see the stop, so
    // the test only requires that fewer than all of them started.
    failed = pool->run(100000, [&](std::size_t i) -> EncodeResult<void> {
        ++started;
        return conversion_error("task {} failed", i);
    });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("task "));
    EXPECT_LT(started.load(), 100000u);
}

TEST(CompressionPool, AFaultInATaskBecomesTheError) {
    auto pool = compression_pool(2);
    auto failed = pool->run(8, [](std::size_t i) -> EncodeResult<void> {
        // The exception's `what()` text becomes the batch's error message.
        if (i == 5) throw std::runtime_error("out of memory");
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "out of memory");
}

TEST(CompressionPool, NestedBatchRunsInsideThePool) {
    auto pool = compression_pool(2);
    std::vector<int> cells(16);
    // Each outer task runs an inner batch on the same two-thread pool. The test completes only if
    // an inner batch can finish while its caller holds a pool thread, and `outer * 4 + inner`
    // covers cells 0 to 15.
    ASSERT_TRUE(pool->run(4, [&](std::size_t outer) -> EncodeResult<void> {
        return pool->run(4, [&](std::size_t inner) -> EncodeResult<void> {
            cells[outer * 4 + inner] = static_cast<int>(outer * 4 + inner);
            return {};
        });
    }));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(cells[i], i);
}

}  // namespace
}  // namespace kiv
