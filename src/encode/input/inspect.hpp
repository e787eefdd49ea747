#pragma once

// The thorough inspection of one GRIB2 file through GDAL: which band is each
// wanted variable, in which unit, at which reference and valid time. It reads
// metadata only. The fast header index must agree with it field for field.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "encode/errors.hpp"
#include "encode/input/band_match.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/unit_rules.hpp"
#include "encode/model/frame.hpp"

namespace kiv {

// The instant stored under `key` as decimal seconds since 1970 UTC, truncated to whole
// seconds; nothing when the key is missing, the text is not a number over its whole
// length, or the instant lies outside the years -9999 to 9999.
std::optional<std::chrono::sys_seconds> timestamp(const BandInfo& band, std::string_view key);

// The unit a band declares: GRIB_UNIT, or else the text after the last "[" of
// GRIB_COMMENT without its trailing "]"s.
std::string band_unit(const BandInfo& band);

// The reference and valid time of a band. A band without GRIB_REF_TIME takes its
// reference from GRIB_VALID_TIME - GRIB_FORECAST_SECONDS. Errors (naming `path`):
// "missing GRIB_REF_TIME or GRIB_VALID_TIME metadata in {}", "forecast time is not a
// non-negative whole hour in {}".
struct BandTimes {
    std::chrono::sys_seconds reference;
    std::chrono::sys_seconds valid;
};
EncodeResult<BandTimes> band_times(const BandInfo& band, const std::filesystem::path& path);

// One (id, record) per found id, in the order of `ids`. A GRIB2 file GDAL cannot open
// (raster_file.hpp) is inspected by its headers alone (inspect_grib_without_gdal), whose
// temperatures stay in kelvin. An id in `optional_ids` may be absent; `overrides` name the
// statistical processing of the source's variables. Errors: "GRIB input does not exist: {}", the
// open and band errors of the dataset, "expected exactly one {} band for {} in {}, found {}"
// (element, id, path, count; then the bands found, or the statistically processed bands found
// instead), "unsupported variable: {}", the unit errors of the id, "missing GRIB_REF_TIME or
// GRIB_VALID_TIME metadata in {}", "forecast time is not a non-negative whole hour in {}".
EncodeResult<Frame> inspect_grib_multi(const std::filesystem::path& path,
                                       std::span<const std::string> ids,
                                       std::span<const std::string> optional_ids,
                                       std::span<const StatisticalOverride> overrides = {});

}  // namespace kiv
