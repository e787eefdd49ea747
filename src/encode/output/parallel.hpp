#pragma once

// The compression pool: a shared work-stealing arena that runs a batch of
// independent tasks. Results are written by index, so output never depends on
// the number of threads; the first failing task stops the batch.

#include <cstddef>
#include <functional>
#include <memory>

#include "encode/errors.hpp"

namespace kiv {

class CompressionPool {
  public:
    CompressionPool(CompressionPool&&) noexcept;
    CompressionPool& operator=(CompressionPool&&) noexcept;
    ~CompressionPool();

    // Threads the pool was created with (the calling thread included).
    unsigned threads() const { return threads_; }

    // Runs task(i) for every i in [0, count). The first error met by any
    // worker is the result; once it is set no worker starts another task.
    // Called from a thread already inside this pool, the batch runs there.
    EncodeResult<void> run(std::size_t count,
                           const std::function<EncodeResult<void>(std::size_t)>& task);

  private:
    friend EncodeResult<CompressionPool> compression_pool(std::size_t workers);
    struct Arena;
    CompressionPool(std::unique_ptr<Arena> arena, unsigned threads);

    std::unique_ptr<Arena> arena_;
    unsigned threads_;
};

// A pool of max(1, min(workers, 65535)) threads, or "cannot start zstd pool: {}".
EncodeResult<CompressionPool> compression_pool(std::size_t workers);

}  // namespace kiv
