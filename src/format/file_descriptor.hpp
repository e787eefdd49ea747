#pragma once

// An owned POSIX file descriptor, closed on every path out. Shared by the
// container reader's whole-file read and the writers' atomic publish.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kiv::format {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }
    // Closes now, for a writer that must see the close fail: the errno, or 0.
    int close() {
        const int status = ::close(std::exchange(fd_, -1));
        return status == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

}  // namespace kiv::format
