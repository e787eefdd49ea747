/*
 * Writes bytes into a fresh file under a random name beside the target and flushes it to storage.
 * For write_atomic, it then renames the file over the target and flushes the directory. write_all,
 * flush_to_storage and FileDescriptor's close are chained so that the first errno stops the
 * remaining steps, and a file that failed is unlinked. Errors come back as conversion_error
 * messages naming the quoted path.
 */
#include "encode/output/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "format/file_descriptor.hpp"

namespace kiv {

namespace fs = std::filesystem;

int write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // A short write advances the span and loops, EINTR retries the same bytes, and any other
        // errno is returned at once.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

// Drawn from the kernel on every call: a generator's state would be copied
// into every process forked after its first use, and two of them would then
// choose the same names.
std::string random_tag() {
    std::uint32_t value = 0;
    // The call is repeated until all four bytes come back, so a short or interrupted call is
    // retried.
    while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    }
    return fmt::format("{:08x}", value);
}

fs::path beside(const fs::path& path, std::string_view suffix) {
    // For out/a.bin and suffix .tmp this gives out/.a.bin.<tag>.tmp in the same directory, so a
    // later rename onto the target stays within one file system.
    return path.parent_path() /
           fmt::format(".{}.{}{}", path.filename().string(), random_tag(), suffix);
}

namespace {

// A full device flush where the platform has one, else fsync.
int flush_to_storage(int fd) {
    for (;;) {
#ifdef F_FULLFSYNC
        // Only EINTR is retried; any other failure returns its errno.
        if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#else
        if (::fsync(fd) == 0) return 0;
#endif
        if (errno != EINTR) return errno;
    }
}

fs::path directory_of(const fs::path& path) {
    // A bare file name lives in the working directory, so that is the directory to flush.
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

}  // namespace

EncodeResult<void> sync_directory(const fs::path& directory) {
    format::FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return conversion_error("cannot write {}: {}", quoted(directory), system_error_text(errno));
    if (const int error = flush_to_storage(fd.get()); error != 0)
        return conversion_error("cannot write {}: {}", quoted(directory), system_error_text(error));
    return {};
}

EncodeResult<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // O_EXCL refuses any existing name, a link included, wherever it points.
    format::FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // errno is read here, before any other call can overwrite it.
    if (file.get() < 0)
        return conversion_error("cannot create {}: {}", quoted(path), system_error_text(errno));
    int error = write_all(file.get(), bytes);
    // The steps run as write, flush, then close, each only if the previous one succeeded; a close
    // error also counts, because close can report a failed write.
    if (error == 0) error = flush_to_storage(file.get());
    if (error == 0) error = file.close();
    if (error != 0) {
        ::unlink(path.c_str());
        return conversion_error("cannot write {}: {}", quoted(path), system_error_text(error));
    }
    return {};
}

EncodeResult<fs::path> write_beside(const fs::path& path, std::span<const std::uint8_t> bytes) {
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return conversion_error("cannot create {}: {}", quoted(parent), error.message());
    }
    fs::path temporary = beside(path, ".tmp");
    KIV_TRY(write_new_file(temporary, bytes));
    return temporary;
}

EncodeResult<void> write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
    KIV_ASSIGN_OR_RETURN(const fs::path temporary, write_beside(path, bytes));
    // rename replaces the target in one step. On failure the temporary is removed so no scratch
    // file is left, and errno is saved first because unlink may change it.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return conversion_error("cannot publish {}: {}", quoted(path), system_error_text(error));
    }
    // Flushing the directory makes the rename itself durable, not just the file's contents.
    return sync_directory(directory_of(path));
}

}  // namespace kiv
