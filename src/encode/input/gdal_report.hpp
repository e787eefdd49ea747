#pragma once

// The information report of one GDAL dataset: the part of GDAL's own JSON report
// that the build scripts read, so that they need no GDAL of their own.

#include <filesystem>

#include "encode/errors.hpp"
#include "format/json.hpp"

namespace kiv {

// "size", "geoTransform" (when there is one), "coordinateSystem" (when there is a
// spatial reference), "metadata" and "bands", in this order; a NaN or infinite number
// reports null. A NetCDF connection string holds NETCDF_LOCK from before the open
// until after the close. Errors are those of opening the dataset and reading its bands;
// no partial report is returned.
EncodeResult<json::Value> gdal_info(const std::filesystem::path& name);

}  // namespace kiv
