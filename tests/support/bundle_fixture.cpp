#include "support/bundle_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <unistd.h>

namespace kiv::testing {

namespace {

json::Value time_block(std::span<const std::uint16_t> offsets) {
    json::Value time = json::Value::object();
    time["unitSeconds"] = 3600;
    time["firstFrameOffset"] = offsets.empty() ? 0 : offsets.front();
    time["frameCount"] = offsets.size();
    std::vector<int> steps;
    for (std::size_t i = 1; i < offsets.size(); ++i) steps.push_back(offsets[i] - offsets[i - 1]);
    std::ranges::sort(steps);
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    if (steps.size() > 1)
        time["frameOffsets"] = std::vector<int>(offsets.begin(), offsets.end());
    else
        time["frameStep"] = steps.empty() ? 1 : steps.front();
    return time;
}

json::Value grid_block(std::uint32_t width, std::uint32_t height) {
    json::Value grid = json::Value::object();
    const double longitude_step = 360.0 / width;
    grid["width"] = width;
    grid["height"] = height;
    grid["layout"] = "row-major";
    grid["rowOrder"] = "north-to-south";
    grid["columnOrder"] = "west-to-east";
    grid["firstLongitude"] = -180.0;
    grid["firstLatitude"] = 90.0;
    grid["longitudeStep"] = longitude_step;
    grid["latitudeStep"] = height > 1 ? -180.0 / (height - 1) : -1.0;
    grid["wrapLongitude"] = std::abs(longitude_step * width - 360.0) < 1e-6;
    return grid;
}

json::Value variable_block(std::size_t position, const std::string& id, int nodata) {
    json::Value parameter = json::Value::object();
    parameter["discipline"] = 0;
    parameter["parameterCategory"] = 0;
    parameter["parameterNumber"] = static_cast<int>(position);
    parameter["typeOfFirstFixedSurface"] = 103;
    parameter["scaleFactorOfFirstFixedSurface"] = 0;
    parameter["scaledValueOfFirstFixedSurface"] = 2;
    json::Value quantization = json::Value::object();
    quantization["type"] = "linear";
    quantization["offset"] = -40.0;
    quantization["scale"] = 0.5;
    quantization["minimumCode"] = 0;
    quantization["maximumCode"] = 200;
    quantization["nodataCode"] = nodata;
    json::Value variable = json::Value::object();
    variable["numericId"] = position + 1;
    variable["id"] = id;
    variable["label"] = "Test field " + id;
    variable["unit"] = "K";
    variable["parameter"] = std::move(parameter);
    variable["quantization"] = std::move(quantization);
    return variable;
}

}  // namespace

json::Value metadata_document(const DocumentSpec& spec) {
    json::Value document = json::Value::object();
    document["schemaVersion"] = 3;
    document["model"] = "test";
    document["product"] = "synthetic";
    document["runTime"] = spec.run_time;
    document["profile"] = "quality";
    document["time"] = time_block(spec.offsets);
    document["grid"] = grid_block(spec.width, spec.height);
    json::Value variables = json::Value::array();
    for (std::size_t p = 0; p < spec.ids.size(); ++p) variables.push_back(variable_block(p, spec.ids[p], spec.nodata));
    document["variables"] = std::move(variables);
    return document;
}

std::vector<std::uint8_t> smooth_plane(std::uint32_t width, std::uint32_t height, std::size_t frame,
                                       std::size_t variable) {
    std::vector<std::uint8_t> plane(std::size_t{width} * height);
    const double phase = 0.15 * static_cast<double>(frame) + 0.9 * static_cast<double>(variable);
    for (std::uint32_t y = 0; y < height; ++y) {
        const double latitude = 3.0 * y / std::max<std::uint32_t>(height, 1);
        for (std::uint32_t x = 0; x < width; ++x) {
            const double longitude = 6.283185307179586 * x / width;
            const double value = 100.0 + 60.0 * std::sin(longitude * 2.0 + phase) * std::cos(latitude + 0.5 * phase) +
                                 20.0 * std::sin(longitude * 7.0 - latitude * 3.0 + phase);
            plane[std::size_t{y} * width + x] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 200.0));
        }
    }
    return plane;
}

ScratchDirectory::ScratchDirectory(std::string_view name) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() / fmt::format("kiv-{}-{}-{}", name, ::getpid(), counter++);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> read_tree(const std::filesystem::path& root) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.emplace_back(std::filesystem::relative(entry.path(), root).string(), read_bytes(entry.path()));
    std::ranges::sort(files);
    return files;
}

std::vector<std::uint16_t> uniform_axis(std::size_t frames, std::uint16_t step) {
    std::vector<std::uint16_t> axis(frames);
    for (std::size_t i = 0; i < frames; ++i) axis[i] = static_cast<std::uint16_t>(i * step);
    return axis;
}

}  // namespace kiv::testing
