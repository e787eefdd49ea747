#pragma once

// Putting a finished entry, a store's directory or a file, in the place of
// another in one step, so that a reader of the name finds the old entry or the
// new one, never a mixture. Every publication of a directory goes through it:
// a store written beside its name, and a build's staged entries.

#include <expected>
#include <filesystem>
#include <optional>

namespace kiv {

// The step that failed: the path it names and its errno.
struct SwapFailure {
    std::filesystem::path path;
    int error = 0;
};

// Puts `from` at `to` and returns where the entry that stood at `to` now lies,
// to be removed by the caller: at `from` (the two were exchanged in one
// rename), at `aside`, or nowhere (nothing stood there, or a file was replaced
// by a file in one rename). Without the exchange (a file system that lacks it)
// a replaced directory is moved to `aside` first, which leaves the name empty
// for an instant, and is put back when the second rename fails. A failure
// names `to`, whichever rename failed.
std::expected<std::optional<std::filesystem::path>, SwapFailure> swap_into_place(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::filesystem::path& aside);

}  // namespace kiv
