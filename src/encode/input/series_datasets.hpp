#pragma once

// The NetCDF series of one build, each opened once for every frame that reads it.
// GDAL's netCDF driver walks the whole time axis when it opens a series (a band and
// its metadata per step), so a series opened again for each of its N frames would
// cost the build N² steps.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "encode/errors.hpp"
#include "encode/input/gdalio.hpp"

namespace kiv {

// Every call, and the destruction that closes the datasets, is a use of the NetCDF
// library: the caller holds NETCDF_LOCK for the calls; the destructor takes it.
class SeriesDatasets {
  public:
    SeriesDatasets() = default;
    SeriesDatasets(const SeriesDatasets&) = delete;
    SeriesDatasets& operator=(const SeriesDatasets&) = delete;
    ~SeriesDatasets();

    // The dataset of the connection string `name`, opened on its first use; a
    // failed open is not kept, so each caller reports its own error.
    EncodeResult<const Dataset*> open(std::string_view name);

  private:
    std::map<std::string, Dataset, std::less<>> open_;
};

}  // namespace kiv
