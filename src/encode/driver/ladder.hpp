#pragma once

// The resolution ladder: reduced copies of a build's grids and plane table,
// one per decimation factor of the source, shared by every bundle job.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/quantize.hpp"
#include "encode/catalog/sources.hpp"
#include "encode/errors.hpp"
#include "encode/model/grid.hpp"
#include "encode/model/plane.hpp"

namespace kiv {

// (family name, grid); no name is the primary grid.
using FamilyGrids = std::vector<std::pair<std::optional<std::string>, GridInfo>>;
// Frame offset -> (variable id, codes on that variable's family grid), in plane order.
using PlaneCodes = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
using PlaneTable = std::map<std::int64_t, PlaneCodes>;

struct Rung {
    std::string suffix;  // "." + tier name, appended to the bundle id in file names
    FamilyGrids grids;   // same order as the build's family grids
    std::uint64_t factor = 1;
    PlaneTable planes;
};

// "half", "quarter" and "eighth" for 2, 4 and 8; none otherwise.
std::optional<std::string_view> tier_name(std::uint64_t factor);

// The grid halved log2(factor) times, each extent rounding up, the first cell
// kept. The codes it describes already lie on the output grid, so it carries
// no crop, thinning, roll or resampler. `factor` is a power of two.
GridInfo halved_grid(const GridInfo& grid, std::uint64_t factor);

// Each reduced cell is the largest code other than `nodata` among the cells
// within floor(factor / 2) rows and columns of its source cell, clipped to the
// plane; `nodata` when there is none. Keeps narrow warm spots that point
// sampling would lose.
std::vector<std::uint8_t> keep_peaks(const PlaneView& plane, std::uint32_t factor,
                                     std::uint8_t nodata);

// The code peak keeping skips for `id`: only a linear codebook names a nodata
// code within a byte; any other fails with "{} keeps its peaks only on a linear
// codebook".
EncodeResult<std::uint8_t> peak_nodata(const Codebook& book, std::string_view id);

// The grid of `family` among `grids`, or an internal fault naming it.
EncodeResult<const GridInfo*> family_grid_of(const FamilyGrids& grids,
                                             std::optional<std::string_view> family);

// One rung per factor, in order. Every plane is reduced on the grid of its
// family (`plane_grid_family`): point sampling, except "ir039" which keeps its
// peaks on its (necessarily linear) codebook.
EncodeResult<std::vector<Rung>> build_ladder(std::span<const std::uint64_t> factors,
                                             const FamilyGrids& grids, const PlaneTable& planes,
                                             const CodebookSet& codebooks, const SourceSpec& spec);

}  // namespace kiv
