#pragma once

// Where a writer puts a file, and the name it reports: the same path, or a
// staged copy that is published later under its final name.

#include <filesystem>
#include <utility>

namespace kiv {

struct OutputPath {
    // Written and reported at one path.
    OutputPath(std::filesystem::path path)  // NOLINT(google-explicit-constructor)
        : written(path), published(std::move(path)) {}
    OutputPath(std::filesystem::path written_at, std::filesystem::path published_as)
        : written(std::move(written_at)), published(std::move(published_as)) {}

    std::filesystem::path written;
    std::filesystem::path published;
};

}  // namespace kiv
