#pragma once

// The ordered executor: runs `count` independent jobs on a few dedicated
// threads and hands their values back in index order, as if the jobs had run
// one after another. The result never depends on the number of threads.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "encode/errors.hpp"

namespace kiv {

namespace detail {

template <typename Outcome>
struct OrderedOutcome;
template <typename T>
struct OrderedOutcome<EncodeResult<T>> {
    using value_type = T;
};

}  // namespace detail

// Threads a call of for_each_ordered starts: one when `workers` is 0, else at
// most one per job (and still one when there is no job).
constexpr std::size_t ordered_thread_count(std::size_t count, std::size_t workers) {
    return workers == 0 ? 1 : std::min(workers, std::max<std::size_t>(count, 1));
}

// Calls job(i) once for every i in [0, count) on ordered_thread_count(count,
// workers) threads, handing indices out in ascending order. Every job runs even
// when others fail; the error of the lowest failing index is the result,
// otherwise the values in index order, moved and never copied. The job is
// called concurrently and may borrow the caller's data: every thread is joined
// before this returns. An exception escaping a job is a fault, not a result: no
// further index is handed out and it is rethrown here once every thread ended.
//
// deliver(i, value) sees each value as soon as it and every value before it
// are there: in index order, one call at a time, on whichever worker completed
// the last missing job. It stops at the first error in index order, so what it
// has seen is always a prefix of the values returned. It runs while other jobs
// go on, and while it runs no other value is delivered: keep it short.
template <typename Job, typename Deliver>
auto for_each_ordered(std::size_t count, std::size_t workers, Job&& job, Deliver&& deliver)
    -> EncodeResult<std::vector<
        typename detail::OrderedOutcome<std::invoke_result_t<Job&, std::size_t>>::value_type>> {
    using Outcome = std::invoke_result_t<Job&, std::size_t>;
    using T = typename detail::OrderedOutcome<Outcome>::value_type;

    std::vector<std::optional<Outcome>> slots(count);
    std::mutex slots_mutex;
    std::atomic<std::size_t> next{0};
    std::exception_ptr fault;
    std::mutex fault_mutex;
    std::atomic<bool> faulted{false};
    // Delivery has its own lock, so that storing an outcome never waits on
    // the consumer; a slot once filled is never written again, so it is read
    // outside the slots' lock after being seen filled under it.
    std::mutex delivery_mutex;
    std::size_t delivered = 0;
    bool delivering = true;

    auto deliver_ready = [&] {
        std::lock_guard delivery(delivery_mutex);
        while (delivering && delivered < count && !faulted.load(std::memory_order_relaxed)) {
            const Outcome* ready = nullptr;
            {
                std::lock_guard lock(slots_mutex);
                if (slots[delivered]) ready = &*slots[delivered];
            }
            if (!ready) return;
            if (!*ready) {
                delivering = false;
                return;
            }
            deliver(delivered, **ready);
            ++delivered;
        }
    };

    auto worker = [&] {
        while (!faulted.load(std::memory_order_relaxed)) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                Outcome outcome = job(i);
                {
                    std::lock_guard lock(slots_mutex);
                    slots[i].emplace(std::move(outcome));
                }
                deliver_ready();
            } catch (...) {
                std::lock_guard lock(fault_mutex);
                if (!fault) fault = std::current_exception();
                faulted.store(true, std::memory_order_relaxed);
            }
        }
    };

    {
        // Declared after everything the workers touch, so that on any exit,
        // including a thread that cannot be started, every started thread is
        // joined before that state goes away.
        std::vector<std::jthread> threads;
        const std::size_t wanted = ordered_thread_count(count, workers);
        threads.reserve(wanted);
        for (std::size_t t = 0; t < wanted; ++t) threads.emplace_back(worker);
    }
    if (fault) std::rethrow_exception(fault);

    std::vector<T> values;
    values.reserve(count);
    // Moved straight out of its slot: through a temporary, GCC 12 takes the value's
    // fields for uninitialised.
    for (auto& slot : slots) {
        if (!*slot) return std::unexpected(std::move(*slot).error());
        values.push_back(std::move(**slot));
    }
    return values;
}

template <typename Job>
auto for_each_ordered(std::size_t count, std::size_t workers, Job&& job) {
    return for_each_ordered(count, workers, std::forward<Job>(job),
                            [](std::size_t, const auto&) {});
}

}  // namespace kiv
