#include "encode/output/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "format/file_descriptor.hpp"

namespace kiv {

std::string quoted(const std::filesystem::path& path) {
    return fmt::format("{:?}", path.string());
}

std::string system_error_text(int error) {
    return std::generic_category().message(error);
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

namespace {

// A full device flush where the platform has one, else fsync.
int flush_to_storage(int fd) {
    for (;;) {
#ifdef F_FULLFSYNC
        if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#else
        if (::fsync(fd) == 0) return 0;
#endif
        if (errno != EINTR) return errno;
    }
}

}  // namespace

EncodeResult<void> write_atomic(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes) {
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return bundle_error("cannot create {}: {}", quoted(parent), error.message());
    }
    auto temporary = path;
    temporary += ".tmp";
    format::FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return bundle_error("cannot create {}: {}", quoted(temporary), system_error_text(errno));
    int error = write_all(file.get(), bytes);
    if (error == 0) error = flush_to_storage(file.get());
    if (error == 0) error = file.close();
    if (error != 0)
        return bundle_error("cannot write {}: {}", quoted(temporary), system_error_text(error));
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return bundle_error("cannot publish {}: {}", quoted(path), system_error_text(errno));
    return {};
}

}  // namespace kiv
