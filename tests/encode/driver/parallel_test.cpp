/*
 * Tests for_each_ordered, which runs jobs 0 to count-1 on at most ordered_thread_count(count,
 * workers) threads and returns their values in index order. An optional callback receives each
 * value one at a time, in index order, while later jobs may still be running. On failure every job
 * still runs, the error of the lowest failing index is returned, and delivery stops before that
 * index. An exception thrown inside a job reaches the calling thread. ThreadLog gathers which jobs
 * ran and on how many distinct threads.
 */
#include "encode/driver/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

// Records which thread ran each job, under its own lock.
class ThreadLog {
  public:
    // Jobs call this from several threads at once, so every access to the vector and the set goes
    // through the mutex.
    void record(std::size_t index) {
        std::lock_guard lock(mutex_);
        order_.push_back(index);
        threads_.insert(std::this_thread::get_id());
    }
    std::vector<std::size_t> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::size_t threads() const {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

  private:
    // The mutex is mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::size_t> order_;
    std::set<std::thread::id> threads_;
};

TEST(OrderedExecutor, ValuesComeBackInIndexOrderWhateverTheThreadCount) {
    struct Case {
        std::size_t count;
        std::size_t workers;
        std::size_t threads;  // the most threads the jobs may be spread over
    };
    // The threads column is min(count, workers), but never less than 1. For example, {7, 0} allows
    // one thread and {7, 100} allows seven.
    const Case cases[] = {{0, 0, 1}, {0, 8, 1}, {1, 8, 1},   {7, 0, 1},   {7, 1, 1},
                          {7, 2, 2}, {7, 3, 3}, {7, 100, 7}, {200, 8, 8}, {200, 2, 2}};
    const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 200; ++i) v.push_back("plane " + std::to_string(i));
        return v;
    }();
    for (const Case& c : cases) {
        ThreadLog log;
        auto values =
            for_each_ordered(c.count, c.workers, [&](std::size_t i) -> EncodeResult<std::string> {
                log.record(i);
                // The job returns a copy of a string the test owns, and the results must match
                // names index for index.
                return names[i];  // borrowed from the caller
            });
        ASSERT_TRUE(values) << c.count << " jobs, " << c.workers << " workers";
        ASSERT_EQ(values->size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ((*values)[i], names[i]);
        EXPECT_EQ(log.order().size(), c.count) << "every job runs exactly once";
        // This is an upper bound only, because the executor may finish every job on fewer threads
        // than it is allowed.
        EXPECT_LE(log.threads(), c.threads) << c.count << " jobs, " << c.workers << " workers";
    }
}

TEST(OrderedExecutor, OneThreadRunsTheJobsInIndexOrder) {
    // Zero and one worker both mean a single thread, so jobs must run strictly in index order 0 to
    // 49.
    for (std::size_t workers : {0, 1}) {
        ThreadLog log;
        auto values =
            for_each_ordered(50, workers, [&](std::size_t i) -> EncodeResult<std::size_t> {
                log.record(i);
                return i;
            });
        ASSERT_TRUE(values);
        std::vector<std::size_t> expected(50);
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
        EXPECT_EQ(log.order(), expected);
        EXPECT_EQ(log.threads(), 1u);
    }
}

TEST(OrderedExecutor, ThreadCountFollowsWorkersAndJobs) {
    // The count is max(1, min(jobs, workers)): (10, 4) gives 4, (3, 8) gives 3, and a zero in
    // either argument gives 1.
    EXPECT_EQ(ordered_thread_count(0, 0), 1u);
    EXPECT_EQ(ordered_thread_count(0, 4), 1u);
    EXPECT_EQ(ordered_thread_count(3, 0), 1u);
    EXPECT_EQ(ordered_thread_count(3, 8), 3u);
    EXPECT_EQ(ordered_thread_count(10, 4), 4u);
}

TEST(OrderedExecutor, RequestedThreadsRunConcurrently) {
    // Each of four jobs waits until all four have started: this only finishes
    // when four threads run at once.
    std::mutex mutex;
    std::condition_variable all_started;
    std::size_t started = 0;
    auto values = for_each_ordered(4, 4, [&](std::size_t i) -> EncodeResult<std::size_t> {
        std::unique_lock lock(mutex);
        // The fourth job to arrive wakes the rest. With fewer than four threads running at once,
        // the waiting jobs would block forever and the test would hang.
        if (++started == 4) all_started.notify_all();
        all_started.wait(lock, [&] { return started == 4; });
        return i;
    });
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(OrderedExecutor, NoJobRunsWhenThereIsNone) {
    std::atomic<int> calls{0};
    // With zero jobs the result is an empty success, and the job is never called.
    auto values = for_each_ordered(0, 4, [&](std::size_t) -> EncodeResult<int> {
        ++calls;
        return 1;
    });
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
    EXPECT_EQ(calls.load(), 0);
}

TEST(OrderedExecutor, LowestFailingIndexWinsAndEveryJobStillRuns) {
    for (std::size_t workers : {2, 3, 8}) {
        // Job 2 fails only after job 5 has failed, so the first failure in time
        // is not the one reported.
        std::mutex mutex;
        std::condition_variable five_failed;
        bool failed_five = false;
        // One counter per job. They are atomic because jobs run on different threads.
        std::vector<std::atomic<int>> runs(8);
        auto values = for_each_ordered(8, workers, [&](std::size_t i) -> EncodeResult<int> {
            ++runs[i];
            if (i == 5) {
                std::lock_guard lock(mutex);
                failed_five = true;
                five_failed.notify_all();
                // Job 5 is the first to fail in time, and it releases job 2, which blocks until
                // then.
                return conversion_error("job {} failed", i);
            }
            if (i == 2) {
                std::unique_lock lock(mutex);
                // With two workers one thread waits here while the other must still take job 5,
                // which works only if indices keep being handed out to the free thread.
                five_failed.wait(lock, [&] { return failed_five; });
                return conversion_error("job {} failed", i);
            }
            return static_cast<int>(i);
        });
        ASSERT_FALSE(values);
        // The lowest failing index is reported even though job 5 failed earlier in time.
        EXPECT_EQ(values.error(), EncodeError("job 2 failed")) << workers;
        // Every job runs exactly once, including those with indices after both failures.
        for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
}

TEST(OrderedExecutor, ErrorsAreReportedWhateverTheirKind) {
    auto values = for_each_ordered(3, 1, [](std::size_t i) -> EncodeResult<int> {
        // conversion_error builds the message through the format string, so the reported error
        // reads "cannot write x.kiv".
        if (i == 1) return conversion_error("cannot write {}", "x.kiv");
        return 0;
    });
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error(), EncodeError("cannot write x.kiv"));
}

TEST(OrderedExecutor, PlaneBuffersAreMovedNotCopied) {
    // Each job remembers where its buffer lives; the returned buffers must be
    // the same allocations.
    std::vector<const std::uint8_t*> made(16);
    auto values =
        for_each_ordered(16, 4, [&](std::size_t i) -> EncodeResult<std::vector<std::uint8_t>> {
            std::vector<std::uint8_t> codes(4096, static_cast<std::uint8_t>(i));
            // The address of each buffer is recorded before the buffer is returned. Equal
            // addresses afterwards show the allocation was passed along and not copied.
            made[i] = codes.data();
            return codes;
        });
    ASSERT_TRUE(values);
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ((*values)[i].data(), made[i]) << i;
        // Each buffer was filled with its own index, so its last byte must equal i.
        EXPECT_EQ((*values)[i][4095], i);
    }
}

TEST(OrderedExecutor, MoveOnlyValuesAreSupported) {
    // unique_ptr cannot be copied, so this compiles only if results are moved all the way into the
    // returned vector.
    auto values = for_each_ordered(5, 2, [](std::size_t i) -> EncodeResult<std::unique_ptr<int>> {
        return std::make_unique<int>(static_cast<int>(i) * 10);
    });
    ASSERT_TRUE(values);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(*(*values)[i], static_cast<int>(i) * 10);
}

TEST(OrderedExecutor, DeliveryIsInIndexOrderOneAtATime) {
    struct Case {
        std::size_t count;
        std::size_t workers;
    };
    for (const Case c : {Case{0, 4}, Case{1, 1}, Case{9, 1}, Case{9, 3}, Case{300, 8}}) {
        SCOPED_TRACE(std::to_string(c.count) + " jobs, " + std::to_string(c.workers) + " workers");
        std::vector<std::size_t> seen;  // unguarded: the executor serialises delivery
        std::atomic<int> inside{0};
        bool overlapped = false;
        auto values = for_each_ordered(
            c.count, c.workers,
            [](std::size_t i) -> EncodeResult<std::string> {
                // Later jobs finish sooner, so completion order is scrambled.
                std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 5 * 100));
                return "value " + std::to_string(i);
            },
            [&](std::size_t i, const std::string& value) {
                // inside counts callbacks in progress. A nonzero value on entry means two
                // deliveries overlapped.
                if (inside.fetch_add(1) != 0) overlapped = true;
                EXPECT_EQ(value, "value " + std::to_string(i));
                seen.push_back(i);
                inside.fetch_sub(1);
            });
        ASSERT_TRUE(values);
        std::vector<std::size_t> expected(c.count);
        for (std::size_t i = 0; i < c.count; ++i) expected[i] = i;
        EXPECT_EQ(seen, expected);
        EXPECT_FALSE(overlapped);
    }
}

TEST(OrderedExecutor, DeliveryRunsWhileLaterJobsAreStillRunning) {
    // The last job waits until the first value has been delivered: with
    // delivery only at the end this would never finish, hence the timeout.
    std::mutex mutex;
    std::condition_variable first_delivered;
    bool delivered = false;
    bool waited_in_vain = false;
    auto values = for_each_ordered(
        4, 2,
        [&](std::size_t i) -> EncodeResult<std::size_t> {
            if (i == 3) {
                std::unique_lock lock(mutex);
                // wait_for returns false when the 20 s timeout passes before delivered is set.
                waited_in_vain = !first_delivered.wait_for(lock, std::chrono::seconds(20),
                                                           [&] { return delivered; });
            }
            return i;
        },
        [&](std::size_t i, std::size_t) {
            // Only delivery of index 0 signals. Job 3 can finish only once value 0 has been
            // delivered.
            if (i != 0) return;
            std::lock_guard lock(mutex);
            delivered = true;
            first_delivered.notify_all();
        });
    ASSERT_TRUE(values);
    EXPECT_FALSE(waited_in_vain);
}

TEST(OrderedExecutor, DeliveryStopsBeforeTheFirstFailingIndex) {
    struct Case {
        std::set<std::size_t> failing;
        std::size_t delivered;  // values delivered: those before the lowest failure
    };
    // With {2, 5} failing only values 0 and 1 are delivered, with {0} none are, and with {7}
    // values 0 to 6 are.
    const Case cases[] = {{{0}, 0}, {{2, 5}, 2}, {{7}, 7}};
    for (const Case& c : cases) {
        for (std::size_t workers : {1, 3}) {
            std::vector<std::size_t> seen;
            auto values = for_each_ordered(
                8, workers,
                [&](std::size_t i) -> EncodeResult<std::size_t> {
                    if (c.failing.contains(i)) return conversion_error("job {} failed", i);
                    return i;
                },
                [&](std::size_t i, std::size_t) { seen.push_back(i); });
            ASSERT_FALSE(values);
            std::vector<std::size_t> expected(c.delivered);
            for (std::size_t i = 0; i < c.delivered; ++i) expected[i] = i;
            EXPECT_EQ(seen, expected) << workers << " workers";
        }
    }
}

TEST(OrderedExecutor, AFaultInAJobIsRethrownOnTheCallingThread) {
    for (std::size_t workers : {1, 4}) {
        std::atomic<int> calls{0};
        auto job = [&](std::size_t i) -> EncodeResult<int> {
            ++calls;
            if (i == 3) throw std::runtime_error("out of memory");
            return 0;
        };
        // The cast to void discards the result, since only the throw is checked.
        EXPECT_THROW((void)for_each_ordered(100, workers, job), std::runtime_error);
        // One thread takes no index after the fault; with more, the others may
        // already have run the rest.
        if (workers == 1) {
            // With one thread, jobs 0, 1, 2 and 3 run in order and the throw at job 3 stops the
            // loop, so the job is called four times.
            EXPECT_EQ(calls.load(), 4);
        }
    }
}

}  // namespace
}  // namespace kiv
