/*
 * Derives the output grid of each grid family that the variables in play lie on. Each family's
 * grid is read from the first frame's file for that family. When asked, it is checked against the
 * family's expected shape and cropped to a bounding box. Afterwards, every variable id, including
 * "prate", is paired with its family's grid through RunGrids::of.
 */
#include "encode/driver/grids.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "encode/catalog/bounding_box.hpp"
#include "encode/driver/bundles.hpp"
#include "encode/input/projection_wkt.hpp"
#include "encode/input/raster_file.hpp"
#include "encode/output/log.hpp"

namespace kiv {

namespace fs = std::filesystem;

EncodeResult<GridInfo> grid_info(const fs::path& path, const SourceSpec& spec) {
    // An open or geometry failure is returned as is.
    KIV_ASSIGN_OR_RETURN(const RasterFile file, RasterFile::open(path));
    KIV_ASSIGN_OR_RETURN(const RasterGeometry raster, file.geometry());
    return raster_grid(path.string(), raster, file.projection_wkt(), spec);
}

const GridInfo& RunGrids::of(const SourceSpec& spec, std::string_view id) const {
    // An error from plane_grid_family collapses to "no family", which sends the id to the
    // main-file grid.
    const auto family = plane_grid_family(spec, id).value_or(std::nullopt);
    // A named entry matches only the same family name, and an unnamed entry matches only an id
    // with no family.
    for (const auto& [name, grid] : families)
        if (name ? family && *name == *family : !family) return grid;
    // Falls back to the first family's grid when nothing matches. This requires families to be
    // non-empty.
    return families.front().second;
}

EncodeResult<RunGrids> run_grids(const SourceSpec& spec, std::span<const std::string> in_play,
                                 std::span<const std::string> quantized,
                                 const GridRequest& request) {
    std::vector<std::optional<std::string_view>> families;
    for (const std::string& id : in_play) {
        const auto family = variable_grid_family(spec, id);
        // The main file (nullopt) counts as a family. Families keep the order in which the
        // variables in play first name them.
        if (std::ranges::find(families, family) == families.end()) families.push_back(family);
    }
    RunGrids grids;
    for (const auto family : families) {
        KIV_ASSIGN_OR_RETURN(GridInfo grid,
                             grid_info(family_frame_path(request.first_frame, family), spec));
        // The shape is enforced only when require_complete is set and family_grid knows a shape
        // for the family.
        if (request.require_complete) {
            const auto shape = family_grid(spec, family);
            if (shape && (grid.width != shape->width || grid.height != shape->height))
                return conversion_error(
                    "production build requires a {}x{} grid{}", shape->width, shape->height,
                    family ? fmt::format(" for the {} family", *family) : std::string());
        }
        if (request.bbox) {
            const auto& box = *request.bbox;
            // The cropped grid replaces the read one. The crop applies to every family in turn.
            KIV_ASSIGN_OR_RETURN(grid,
                                 crop_grid(grid, BoundingBox{box[0], box[1], box[2], box[3]}));
            log_info(request.verbose, "cropped {} to {}x{} from {:.4f},{:.4f}",
                     family ? *family : "the run", grid.width, grid.height, grid.first_longitude,
                     grid.first_latitude);
        }
        // The stored name is an owned string, so it does not depend on the lifetime of the spec's
        // view.
        grids.families.emplace_back(family ? std::optional<std::string>(*family) : std::nullopt,
                                    std::move(grid));
    }
    // The ids are in_play, then each quantized id not already listed, then "prate"
    // unconditionally. Each takes its grid through of, so an id whose family is not in play gets
    // the first grid.
    std::vector<std::string> ids(in_play.begin(), in_play.end());
    for (const std::string& id : quantized)
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    ids.emplace_back("prate");
    for (const std::string& id : ids) grids.variables.emplace_back(id, grids.of(spec, id));
    return grids;
}

}  // namespace kiv
