#include "encode/output/parallel.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace kiv {

struct CompressionPool::Arena {
    oneapi::tbb::task_arena arena;
};

CompressionPool::CompressionPool(std::unique_ptr<Arena> arena, unsigned threads)
    : arena_(std::move(arena)), threads_(threads) {}
CompressionPool::CompressionPool(CompressionPool&&) noexcept = default;
CompressionPool& CompressionPool::operator=(CompressionPool&&) noexcept = default;
CompressionPool::~CompressionPool() = default;

EncodeResult<CompressionPool> compression_pool(std::size_t workers) {
    const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(workers, 1, 65535));
    try {
        // Threads beyond what the scheduler allows the process would only be
        // refused (with a warning on standard error), so the arena stops there.
        const auto allowed = oneapi::tbb::global_control::active_value(
            oneapi::tbb::global_control::max_allowed_parallelism);
        const int concurrency = static_cast<int>(std::clamp<std::size_t>(allowed, 1, threads));
        auto arena = std::make_unique<CompressionPool::Arena>(oneapi::tbb::task_arena(concurrency));
        arena->arena.initialize();
        return CompressionPool(std::move(arena), threads);
    } catch (const std::exception& error) {
        return conversion_error("cannot start zstd pool: {}", error.what());
    }
}

namespace {

// The first error of a batch, and the flag that stops the remaining tasks.
class FirstError {
  public:
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    void record(EncodeError error) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::move(error);
        stopped_.store(true, std::memory_order_relaxed);
    }

    EncodeResult<void> result() && {
        if (error_) return std::unexpected(std::move(*error_));
        return {};
    }

  private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::optional<EncodeError> error_;
};

}  // namespace

EncodeResult<void> CompressionPool::run(
    std::size_t count, const std::function<EncodeResult<void>(std::size_t)>& task) {
    FirstError first;
    auto body = [&](std::size_t i) {
        if (first.stopped()) return;
        try {
            if (auto done = task(i); !done) first.record(std::move(done.error()));
        } catch (const std::exception& fault) {
            // An allocation failure or similar fault inside a task ends the batch
            // like any other error instead of unwinding through the arena.
            first.record(EncodeError(fault.what()));
        }
    };
    if (threads_ == 1 || count <= 1) {
        for (std::size_t i = 0; i < count && !first.stopped(); ++i) body(i);
    } else {
        // One task per index: chunks are large enough that scheduling is noise,
        // and fine grains let idle workers steal whatever is left.
        arena_->arena.execute([&] { oneapi::tbb::parallel_for(std::size_t{0}, count, body); });
    }
    return std::move(first).result();
}

}  // namespace kiv
