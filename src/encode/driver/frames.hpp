#pragma once

// Frame preparation for per-lead GRIB2 inputs: every input (and its family side
// files) is inspected on its own thread, first through the fast GRIB2 header
// index and, when that fails or disagrees with GDAL on the first input, again
// through GDAL; the frames are then checked as forecast leads or observation
// slots.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/errors.hpp"
#include "encode/model/frame.hpp"

namespace kiv {

// The records of `ids` in one file; `optional_ids` may be absent from it.
using FileInspector = std::function<EncodeResult<Frame>(const std::filesystem::path& path,
                                                        std::span<const std::string> ids,
                                                        std::span<const std::string> optional_ids)>;
// The conversion expression of a record of `id` in `unit`.
using RasterExpression =
    std::function<EncodeResult<std::string>(std::string_view id, std::string_view unit)>;

struct FrameInspectors {
    FileInspector fast;  // the GRIB2 header index
    FileInspector gdal;  // band identification through GDAL
    RasterExpression raster_expression;
};

// The GRIB2 header index, GDAL band identification and its raster expressions, for a
// source whose `overrides` name the statistical processing of its variables.
FrameInspectors grib_inspectors(std::span<const StatisticalOverride> overrides = {});

struct FramePreparation {
    std::span<const std::filesystem::path> inputs{};  // the main file of every lead
    std::span<const std::string> variables{};         // in play, in the driver's order
    std::span<const std::string_view> analysis_absent{};
    // The driver's GDAL inspection of the first input (and its family files).
    const Frame* reference_frame = nullptr;
    bool observation = false;
    std::int64_t slot_seconds = 0;  // an observation source's time quantum
    // The family of variables[i], or none for the main file.
    std::span<const std::optional<std::string_view>> variable_families{};
    std::span<const std::string> static_variables{};
    bool verbose = false;
    std::size_t workers = 0;  // inspection threads; 0 for one per processor
};

// One frame per input, sorted by lead (forecasts) or observation slot. The
// fallback to GDAL is announced on standard error as a WARNING line; errors are
// the first check that fails, or the lowest-numbered input's inspection error.
EncodeResult<std::vector<Frame>> prepare_frames(const FramePreparation& preparation,
                                                const FrameInspectors& inspectors);

// prepare_frames with grib_inspectors(overrides).
EncodeResult<std::vector<Frame>> prepare_frames_all(const FramePreparation& preparation,
                                                    std::span<const StatisticalOverride> overrides);

}  // namespace kiv
