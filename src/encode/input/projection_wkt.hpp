#pragma once

// A raster's projection read from its WKT, and the grid a build derives from a
// raster: geographic rasters give the regular grid of their pixel centres,
// Lambert conformal ones the output grid of a resampler.

#include <optional>
#include <string_view>

#include "encode/catalog/sources.hpp"
#include "encode/errors.hpp"
#include "encode/model/grid.hpp"
#include "encode/model/reproject.hpp"

namespace kiv {

// The name of the one projected method a raster may use, as WKT spells it.
inline constexpr std::string_view lambert_conformal_method = "Lambert Conic Conformal (2SP)";

// The sphere and the cone of a Lambert conformal WKT. Angles are taken as
// degrees whatever unit the WKT names. Refuses an ellipsoid that is not a
// sphere, a missing standard parallel or false origin, and a false easting or
// northing other than 0.
EncodeResult<LambertConformal> lambert_conformal_from_wkt(std::string_view wkt);

// The projection of a raster whose WKT is `wkt`: none for a geographic raster
// (an empty WKT, or one that begins with GEOGCRS or GEOGCS after white space),
// the cone for a Lambert conformal one, and a refusal quoting the WKT's first
// 80 bytes for any other projection.
EncodeResult<std::optional<LambertConformal>> raster_projection(std::string_view wkt);

// The grid of the raster opened as `name`, with its geotransform, size and WKT,
// for the source `spec`. Refuses, in this order: a rotated geotransform, a
// projection the source does not declare (or one it cannot read), and axes
// that do not run west to east and north to south. A projected raster gets its
// resampler's grid at the source's `resample_step`; a geographic raster the
// grid of its pixel centres, snapped and rotated, and thinned when the source
// thins.
EncodeResult<GridInfo> raster_grid(std::string_view name, const RasterGeometry& raster,
                                   std::string_view wkt, const SourceSpec& spec);

}  // namespace kiv
