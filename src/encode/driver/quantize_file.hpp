#pragma once

// The per-frame worker of a build. One call turns one frame (every variable's
// record at one lead or observation slot) into the one-byte codes of every
// plane the bundle publishes, on the bundle's output grid, with accuracy
// statistics.
//
// Contract for the driver:
// - A call owns what it reads: it opens its own datasets (each input file once,
//   however many variables it holds), except the NetCDF series it finds open in
//   `series`, and returns its own buffers. Calls for
//   different frames may run at the same time; the shared state is the slots,
//   NETCDF_LOCK (held only while a NetCDF group is read) and the PNG decoder
//   mode.
// - Precipitation is published as "prate" (mm/h) in place of the raw plane
//   ("tp", else "prate_ave", else "apcp"). A frame given `slot` publishes its
//   raw plane there before waiting on its predecessor's slot, so a chain of
//   frames never deadlocks however many are in flight. A frame that ends
//   without publishing a plane, because it failed or had no precipitation,
//   publishes an error instead: a successor fails with that message rather
//   than waiting forever. Give slots only to frames whose successor
//   de-accumulates against them.
// - Planes whose ids are in `dropped` are read and used by derivations but
//   not quantized. The codes and statistics follow the planes' order: the
//   frame's entries (with the raw precipitation replaced by "prate"), then
//   derived vector bundles, then derived scalars.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/sources.hpp"
#include "encode/driver/derive.hpp"
#include "encode/driver/plane_slot.hpp"
#include "encode/driver/plane_source.hpp"
#include "encode/driver/precipitation.hpp"
#include "encode/errors.hpp"
#include "encode/input/series_datasets.hpp"
#include "encode/model/frame.hpp"

namespace kiv {

// Accuracy of one quantized plane.
struct PlaneStats {
    std::string id;
    // Linear codebooks: the largest |offset + scale * code - value| over the
    // cells inside [offset, maximum]; 0 for log1p codebooks or when none is.
    double max_abs_error = 0;
    std::uint64_t clamped = 0;   // linear: cells outside [offset, maximum]
    std::uint64_t overflow = 0;  // log1p: cells coded with the overflow code

    friend bool operator==(const PlaneStats&, const PlaneStats&) = default;
};

PlaneStats plane_stats(std::string id, std::span<const double> values,
                       std::span<const std::uint8_t> codes, const Codebook& codebook);

using CodedPlanes = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

struct QuantizedFrame {
    std::int64_t lead = 0;  // seconds, of the frame's first entry
    CodedPlanes codes;      // one byte per output cell, row-major
    std::vector<PlaneStats> stats;
};

// What every frame of a build is quantized with; read-only while frames run.
struct FrameQuantization {
    GridList grids{};  // variable id -> its output grid
    const CodebookSet& codebooks;
    const PlaneSources& sources;
    std::uint64_t bucket_hours = 0;                  // of an accumulated precipitation
    std::span<const std::string> vector_bundles{};   // derived vector bundles
    std::span<const std::string> dropped{};          // read for derivations, never quantized
    std::span<const std::string> derived_scalars{};  // derived scalar bundles
    std::span<const CatCalibration> calibration{};
    SeriesDatasets* series = nullptr;  // open NetCDF series, shared by the frames
};

EncodeResult<QuantizedFrame> quantize_file(const Frame& frame, const FrameQuantization& build,
                                           const std::optional<Predecessor>& predecessor = {},
                                           std::shared_ptr<PlaneSlot> slot = nullptr);

// A plane on its variable's output grid; `full` is the plane before the crop,
// kept only when asked for and the grid crops.
struct FinishedPlane {
    std::vector<double> plane;
    std::optional<std::vector<double>> full;
};

// Cleans, rolls, resamples, thins, crops and converts one entry's raw values
// (a raster of the size `raster_size` gives for the variable's grid).
EncodeResult<FinishedPlane> finish_plane(const FrameEntry& entry, std::vector<double> values,
                                         GridList grids, const PlaneSources& sources,
                                         bool keep_full);

// The width and height of the raster a grid is made from: the resampler's
// source, else the thinning's source, else the crop's source, else the grid.
std::pair<std::uint64_t, std::uint64_t> raster_size(const GridInfo& grid);

// Converts `values`, in place, from the entry's `unit` to the registry unit of `id`.
EncodeResult<void> convert_units(std::string_view id, std::string_view unit,
                                 std::span<double> values);

}  // namespace kiv
