#pragma once

// NetCDF series inputs: observation products and the forecast sources delivered
// as series, one file per variable or one file for all, every band a time step.
// Inspection reads metadata only and turns a series into the frames GRIB2
// inspection produces, with each variable's cleaning rules and producer stamps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encode/errors.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/model/frame.hpp"
#include "encode/model/metadata.hpp"

namespace kiv {

struct SourceSpec;

struct ObservationInputs {
    // (variable id, connection string) where each variable was read, in wanted order.
    std::vector<std::pair<std::string, std::string>> series;
    // One frame per time step of the anchor variable, in time order.
    std::vector<Frame> frames;
    // (variable id, cleaning rules), in wanted order.
    std::vector<std::pair<std::string, PlaneSource>> plane_sources;
    // One per variable whose registry row names a producer.
    std::vector<ProducerStamp> stamps;
};

// Inspects a series file, or a run directory holding one series for all wanted
// ids or one "<stem>.<id>.<ext>" file per id, through GDAL's NetCDF driver. The
// anchor is the first wanted id not in the source's analysis_absent list; every
// other variable must share its time steps (an analysis-absent one may lack the
// first). Fails with the first error met, as a conversion error.
EncodeResult<ObservationInputs> inspect_observation(const std::filesystem::path& path,
                                                    const SourceSpec& source,
                                                    std::span<const std::string> wanted);

// Whether the file name's extension is nc, nc4 or cdf (any case); a name that
// is only a dot and an extension has none.
bool is_netcdf(const std::filesystem::path& path);

// A forecast series' "NC_GLOBAL#forecast_reference_time", when present, must
// parse and equal the epoch of its time axis.
EncodeResult<void> check_reference_time(const MetadataMap& metadata, UtcTime epoch,
                                        const std::filesystem::path& path);

// Whether the band's "_FillValue" metadata, trimmed, is a NaN.
bool declares_nan_fill(const BandInfo& band);

// The band's time: its "NETCDF_DIM_time" coordinate counted in `unit_seconds`
// from `epoch`, to the nanosecond.
EncodeResult<UtcTime> band_time(const BandInfo& band, UtcTime epoch, std::int64_t unit_seconds,
                                const std::filesystem::path& file);

// Every band of a series must be packed like the first: equal scale, offset and
// no-data value (both absent, or equal, two NaNs counting as equal); else "{}
// bands disagree on packing or fill value" naming the connection string.
EncodeResult<void> check_band_packing(std::span<const BandInfo> bands, std::string_view connection);

// The unit spellings a series may use for `id`: the registry unit first, then
// its usual alternative spellings; "unsupported variable: {}" for an unknown id.
EncodeResult<std::vector<std::string_view>> accepted_units(std::string_view id);

}  // namespace kiv
