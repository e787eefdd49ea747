/*
 * Moves a finished entry onto its name. It prefers Linux renameat2 with RENAME_EXCHANGE, which
 * swaps both names in one step, and falls back to plain renames where that call is rejected.
 */
#include "encode/output/atomic_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace kiv {
namespace {

namespace fs = std::filesystem;

bool is_real_directory(const fs::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::unexpected<SwapFailure> failure(const fs::path& path, int error) {
    return std::unexpected(SwapFailure{path, error});
}

}  // namespace

std::expected<std::optional<fs::path>, SwapFailure> swap_into_place(const fs::path& from,
                                                                    const fs::path& to,
                                                                    const fs::path& aside) {
    // On success the old entry now lies at from.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
        return std::optional(from);
    const int exchange_error = errno;
    // EINVAL or ENOSYS mean the exchange is not available here; ENOENT can mean nothing stands at
    // to.
    const bool exchange_unsupported = exchange_error == EINVAL || exchange_error == ENOSYS;
    if (exchange_error != ENOENT && !exchange_unsupported) return failure(to, exchange_error);
    // Nothing to exchange with, or a file replacing a file: one rename is atomic.
    if (exchange_error == ENOENT || (!is_real_directory(from) && !is_real_directory(to))) {
        if (::rename(from.c_str(), to.c_str()) != 0) return failure(to, errno);
        return std::optional<fs::path>();
    }
    // moved records whether an old entry was set aside, so it can be put back if the second rename
    // fails and reported as the place to clean up if it succeeds.
    bool moved = true;
    if (::rename(to.c_str(), aside.c_str()) != 0) {
        if (errno != ENOENT) return failure(to, errno);
        moved = false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        if (moved) ::rename(aside.c_str(), to.c_str());
        return failure(to, error);
    }
    return moved ? std::optional(aside) : std::optional<fs::path>();
}

}  // namespace kiv
