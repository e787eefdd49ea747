#pragma once

// One build per output folder at a time. The lock is the kernel's advisory
// lock on the folder itself: nothing to clean up after a crash, since the
// kernel drops it when the holder dies, however it dies.

#include <filesystem>
#include <vector>

#include "encode/errors.hpp"
#include "format/file_descriptor.hpp"

namespace kiv {

class OutputLock {
  public:
    // Creates the folder with its missing parents and locks it without
    // waiting; a folder another process holds: "another build is writing {}".
    static EncodeResult<OutputLock> acquire(const std::filesystem::path& directory);

    OutputLock(OutputLock&&) noexcept = default;
    OutputLock& operator=(OutputLock&&) = delete;
    // Removes the folders it created while they are still empty, then unlocks.
    ~OutputLock();

  private:
    OutputLock(format::FileDescriptor fd, std::vector<std::filesystem::path> created)
        : fd_(std::move(fd)), created_(std::move(created)) {}

    format::FileDescriptor fd_;
    std::vector<std::filesystem::path> created_;  // deepest first
};

}  // namespace kiv
