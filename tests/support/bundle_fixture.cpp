/*
 * Builds fixtures for writer tests. metadata_document fills DocumentFields from a DocumentSpec and
 * passes them to build_document, and smooth_plane produces a deterministic 8-bit field for a given
 * frame and variable. ScratchDirectory creates a unique temporary directory and removes it when
 * destroyed. read_tree and read_bytes load output trees so they can be compared.
 */
#include "support/bundle_fixture.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "format/whole_file.hpp"
#include "support/metadata_document.hpp"

namespace kiv::testing {

json::Value metadata_document(const DocumentSpec& spec) {
    DocumentFields fields;
    fields.run_time = spec.run_time;
    fields.frame_offsets = spec.offsets;
    // Columns start at -180 and split 360 degrees evenly. Rows start at 90 and step down so the
    // last of height rows lands on -90, and a single row uses a step of -1.
    const double longitude_step = 360.0 / spec.width;
    fields.grid = {spec.width,
                   spec.height,
                   -180.0,
                   90.0,
                   longitude_step,
                   spec.height > 1 ? -180.0 / (spec.height - 1) : -1.0,
                   std::abs(longitude_step * spec.width - 360.0) < 1e-6};
    for (std::size_t p = 0; p < spec.ids.size(); ++p) {
        // Numeric ids start at 1, while parameter numbers start at 0.
        fields.variables.push_back({.numeric_id = p + 1,
                                    .id = spec.ids[p],
                                    .label = "Test field " + spec.ids[p],
                                    .parameter_number = p,
                                    .nodata_code = spec.nodata});
    }
    return build_document(fields);
}

std::vector<std::uint8_t> smooth_plane(std::uint32_t width, std::uint32_t height, std::size_t frame,
                                       std::size_t variable) {
    std::vector<std::uint8_t> plane(std::size_t{width} * height);
    const double phase = 0.15 * static_cast<double>(frame) + 0.9 * static_cast<double>(variable);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Using std::max means a height of 0 never divides by zero, and latitude runs from 0 up to
        // just under 3.
        const double latitude = 3.0 * y / std::max<std::uint32_t>(height, 1);
        for (std::uint32_t x = 0; x < width; ++x) {
            const double longitude = 6.283185307179586 * x / width;
            // The terms span 100 ± 60 ± 20, that is 20 to 180, so the clamp to 0..200 keeps every
            // code below the default nodata of 255.
            const double value =
                100.0 +
                60.0 * std::sin(longitude * 2.0 + phase) * std::cos(latitude + 0.5 * phase) +
                20.0 * std::sin(longitude * 7.0 - latitude * 3.0 + phase);
            plane[std::size_t{y} * width + x] =
                static_cast<std::uint8_t>(std::clamp(value, 0.0, 200.0));
        }
    }
    return plane;
}

ScratchDirectory::ScratchDirectory(std::string_view name) {
    // The counter gives each directory a distinct name within one process, and the process id
    // keeps names distinct across processes.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("kiv-{}-{}-{}", name, ::getpid(), counter++);
    // Clears any leftover from an earlier run under the same name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    auto bytes = decode::read_whole_file(path);
    // A failed read gives an empty vector, so it cannot be told apart from an empty file.
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> read_tree(
    const std::filesystem::path& root) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.emplace_back(std::filesystem::relative(entry.path(), root).string(),
                               read_bytes(entry.path()));
    // Sorting by relative path makes the result independent of directory iteration order, so two
    // trees can be compared with ==.
    std::ranges::sort(files);
    return files;
}

std::vector<std::uint16_t> uniform_axis(std::size_t frames, std::uint16_t step) {
    std::vector<std::uint16_t> axis(frames);
    // The product is truncated to 16 bits, so offsets wrap past 65535.
    for (std::size_t i = 0; i < frames; ++i) axis[i] = static_cast<std::uint16_t>(i * step);
    return axis;
}

}  // namespace kiv::testing
