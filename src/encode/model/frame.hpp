#pragma once

// Frames: where each variable's record of one forecast lead (or observation
// slot) lies. Inspection fills them (GRIB2 bands, NetCDF series steps); the
// time axis is derived from them and the per-file quantizer reads through them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/utc.hpp"

namespace kiv {

using format::UtcTime;

// One variable's record in one input file.
struct SourceFrame {
    std::string path;       // the file, or the GDAL connection string, holding the record
    std::string variable;   // the variable id
    std::string unit;       // the record's unit as inspection normalised it
    UtcTime reference{};    // reference (run) time
    UtcTime valid{};        // valid time
    std::int64_t band = 0;  // 1-based band index inside the file
    std::int64_t lead = 0;  // valid - reference, in seconds

    friend bool operator==(const SourceFrame&, const SourceFrame&) = default;
};

// How a variable's raw values are cleaned before conversion.
struct PlaneSource {
    std::vector<double> missing{};  // raw values that mean no data
    double fill = 0;                // what a missing cell becomes
    bool apply_scale = false;       // apply the band's scale and offset first
    bool nan_missing = false;       // a NaN cell is missing too

    friend bool operator==(const PlaneSource&, const PlaneSource&) = default;
};

// (variable id, record): one per variable found in an input file and its family files.
using FrameEntry = std::pair<std::string, SourceFrame>;
using Frame = std::vector<FrameEntry>;

// The record of `id` in `frame`, or nullptr.
inline const SourceFrame* frame_of(const Frame& frame, std::string_view id) {
    for (const auto& [variable, record] : frame) {
        if (variable == id) return &record;
    }
    return nullptr;
}

}  // namespace kiv
