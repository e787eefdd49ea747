#pragma once

// Valid metadata documents and smooth synthetic planes for writer tests,
// benchmarks and fuzzers.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "encode/json.hpp"

namespace kiv::testing {

struct DocumentSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> offsets;  // the time axis, in hours
    std::vector<std::string> ids;        // variable ids, metadata order
    std::string run_time = "2025-03-01T06:00:00Z";
    int nodata = 255;
};

// A schema version 3 document with a linear quantization block per variable.
json::Value metadata_document(const DocumentSpec& spec);

// A smooth field that drifts with the frame: compressible, never constant.
std::vector<std::uint8_t> smooth_plane(std::uint32_t width, std::uint32_t height, std::size_t frame,
                                       std::size_t variable);

// Hours 0, step, 2 step, ...
std::vector<std::uint16_t> uniform_axis(std::size_t frames, std::uint16_t step = 1);

}  // namespace kiv::testing
