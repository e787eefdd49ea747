#pragma once

// The fast GRIB2 index: finds the wanted variables of a file from the headers of
// its fields (indicator, identification and product definition sections) alone,
// without GDAL, by comparing each field's numeric identity with the identities
// of the variable registry. It gives the same answer as identifying GDAL's bands
// (inspect.hpp) and is tried first because it is far cheaper.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encode/catalog/variables.hpp"
#include "encode/errors.hpp"
#include "encode/input/grib2_sections.hpp"
#include "encode/input/grib_identity.hpp"
#include "encode/model/frame.hpp"

namespace kiv {

// One field of a GRIB2 file as the index sees it.
struct GribFieldRecord : GribFieldIdentity {
    std::uint64_t band = 0;  // 1-based, the numbering of GDAL's bands
    std::chrono::sys_seconds reference{};
    std::chrono::sys_seconds valid{};
    // CCSDS-packed (data representation template 5.42): GDAL cannot read the field, so its
    // values reach the build in their own unit, never converted from kelvin to Celsius.
    bool ccsds = false;

    friend bool operator==(const GribFieldRecord&, const GribFieldRecord&) = default;
};

// Length in seconds of a GRIB2 forecast time unit (code table 4.4): minute, hour,
// day, 3, 6 and 12 hours, second. Nothing for every other unit.
std::optional<std::int64_t> time_unit_seconds(std::uint8_t unit);

// The UTC instant of a GRIB2 date, or "invalid GRIB2 timestamp in {}: {}-{}-{} {}:{}:{}"
// (path and the six numbers, unpadded) unless year <= 9999, month 1-12, day within
// the month (Gregorian leap years), hour <= 23, minute and second <= 59.
EncodeResult<std::chrono::sys_seconds> build_time(int year, int month, int day, int hour,
                                                  int minute, int second, std::string_view path);

// The record of one field. Errors name `path`: the product definition template
// must be 4.0, 4.1, 4.2, 4.8, 4.11, 4.12 or 4.48 ("unsupported GRIB2 product
// definition template 4.{} in {}"), the section must hold the octets read ("GRIB2
// product definition section is too short in {}", "GRIB2 product definition
// carries no fixed surface in {}"), the time unit must be known ("unsupported
// GRIB2 time unit {} in {}") and both times must be valid dates.
EncodeResult<GribFieldRecord> read_field_record(const grib2::Field& field, std::string_view path);

// Every field record of the GRIB2 bytes of `source`, in file order, each marked CCSDS-packed
// or not. A structural fault: "cannot parse GRIB2 in {}: {}"; a file without fields: "no GRIB2
// messages in {}".
EncodeResult<std::vector<GribFieldRecord>> index_grib_fields(grib2::ByteSource& source,
                                                             std::string_view path);

// The unit under which `record` carries the variable of `row` (VariableIdentity::match),
// or nothing when the field is not that variable.
std::optional<std::string_view> matching_unit(const VariableSpec& row,
                                              const GribFieldRecord& record);

// One (id, record) per found id, in the order of `ids`, read from the headers of
// the file at `path` alone (a CCSDS field's temperature in kelvin, as it is read); an id in
// `optional_ids` may be absent; `overrides` name the statistical processing of the source's
// variables. Errors: "GRIB input does not exist: {}", "cannot read GRIB input {}: {}", the errors
// of index_grib_fields and read_field_record, "unsupported variable: {}", "expected exactly one {}
// band for {} in {}, found {}" (element, id, path, count; then what was found instead), "forecast
// time is not a non-negative whole hour in {}". Paths appear quoted.
EncodeResult<Frame> inspect_grib_fast(const std::filesystem::path& path,
                                      std::span<const std::string> ids,
                                      std::span<const std::string> optional_ids,
                                      std::span<const StatisticalOverride> overrides = {});

// The same for a file GDAL cannot open, whose headers are all there is to identify its
// bands: a field the index cannot read fails as "GDAL cannot open {} and its headers do not
// identify its bands: {}" (the quoted path, the index's error).
EncodeResult<Frame> inspect_grib_without_gdal(const std::filesystem::path& path,
                                              std::span<const std::string> ids,
                                              std::span<const std::string> optional_ids,
                                              std::span<const StatisticalOverride> overrides = {});

}  // namespace kiv
