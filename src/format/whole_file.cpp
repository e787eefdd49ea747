/*
 * Reads a file's whole contents into a byte vector through POSIX calls and reports errno as a
 * std::error_code. It opens the file read-only and rejects directories after fstat. It then reads
 * until end of file into a buffer that doubles whenever it fills.
 */
#include "format/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "format/file_descriptor.hpp"

namespace kiv::decode {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(
    const std::filesystem::path& path) {
    format::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(last_error());
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(last_error());
    if (S_ISDIR(status.st_mode))
        return std::unexpected(std::error_code(EISDIR, std::generic_category()));

    // The size is a hint: the file may change while it is read, and some files report 0.
    std::vector<std::uint8_t> bytes(
        S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) + 1 : 4096);
    std::size_t filled = 0;
    for (;;) {
        // A regular file starts with its size plus one byte, so the final read that returns 0
        // finds room without a doubling. Other files start at 4096 bytes.
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
        const ::ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    // Trims the unused tail so the vector holds exactly the bytes read.
    bytes.resize(filled);
    return bytes;
}

}  // namespace kiv::decode
