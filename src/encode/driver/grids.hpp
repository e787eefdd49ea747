#pragma once

// The output grids of a build: one per grid family its variables lie on, each
// read from the first frame's file of that family, checked and cropped.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/driver/ladder.hpp"
#include "encode/errors.hpp"
#include "encode/model/grid.hpp"

namespace kiv {

// The output grid of the raster at `path` for the source: its resampler's
// grid for a projected source, else the regular grid of its pixel centres,
// snapped, rotated and thinned. Messages name the path.
EncodeResult<GridInfo> grid_info(const std::filesystem::path& path, const SourceSpec& spec);

struct RunGrids {
    FamilyGrids families;  // in the order the variables in play first name them
    std::vector<std::pair<std::string, GridInfo>> variables;  // each quantized id's grid

    // The grid a plane lies on. Every selected bundle passed the family check,
    // so a plane's family is known; an id on a family not in play (the "prate"
    // slot of a run without it) takes the first.
    const GridInfo& of(const SourceSpec& spec, std::string_view id) const;
};

// What a build's grids follow from besides the source and its variables.
struct GridRequest {
    std::filesystem::path first_frame;          // the file the primary family's grid is read from
    bool require_complete = false;              // refuse a family grid of another shape
    std::optional<std::array<double, 4>> bbox;  // west, south, east, north
    bool verbose = false;
};

// The grids of every family of `in_play`, each of the variables read or
// published (`quantized`) and of "prate". A crop is told on standard error
// as an INFO line when `verbose`.
EncodeResult<RunGrids> run_grids(const SourceSpec& spec, std::span<const std::string> in_play,
                                 std::span<const std::string> quantized,
                                 const GridRequest& request);

}  // namespace kiv
