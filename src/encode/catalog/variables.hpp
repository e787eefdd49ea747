#pragma once

// The variable registry: one static row per variable id with its labels, units,
// quantization range, codebook rule, container predictor and the GRIB2 identities
// under which input files carry it.
// Every table here is immutable and constant-initialised; lookups are pure,
// thread-safe and allocate only for their error messages.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "encode/catalog/codebook_rules.hpp"
#include "format/format.hpp"
#include "format/json.hpp"

namespace kiv {

// GRIB2 identity of a field: parameter, fixed surfaces and statistical processing.
struct GribIdentity {
    std::uint8_t discipline = 0;
    std::uint8_t parameter_category = 0;
    std::uint8_t parameter_number = 0;
    std::uint8_t surface_type = 0;                         // typeOfFirstFixedSurface
    std::optional<double> surface_value{};                 // SI units: metres, pascals, layer depth
    std::optional<std::uint8_t> statistical_processing{};  // typeOfStatisticalProcessing
    // For a layer whose top is `surface_value`: the value of its bottom, a second fixed
    // surface of the same type. Producers also write such a layer by its top alone.
    std::optional<double> layer_bottom{};

    friend constexpr bool operator==(const GribIdentity&, const GribIdentity&) = default;
};

// A fixed-surface value as GRIB2 writes it: value = scaled_value / 10^scale_factor.
struct ScaledSurfaceValue {
    std::int8_t scale_factor = 0;
    std::int64_t scaled_value = 0;

    friend constexpr bool operator==(const ScaledSurfaceValue&,
                                     const ScaledSurfaceValue&) = default;
};

// The smallest scale factor in 0..6 that represents `value` within 1e-9, or
// "fixed surface value is not representable: {}".
format::Result<ScaledSurfaceValue> scaled_surface_value(double value);

// Another encoding under which input files carry a variable.
struct AlternateEncoding {
    GribIdentity identity{};
    std::string_view source_unit{};  // empty when the encoding names no unit
};

// A GRIB2 parameter (discipline, category, number) accepted by the fast header index.
struct ParameterCode {
    std::uint8_t discipline = 0;
    std::uint8_t category = 0;
    std::uint8_t number = 0;

    friend constexpr bool operator==(const ParameterCode&, const ParameterCode&) = default;
};

// A GRIB2 interval limit: value = scaled_value / 10^scale_factor.
struct ScaledLimit {
    std::int8_t scale_factor = 0;
    std::uint32_t scaled_value = 0;

    friend constexpr bool operator==(const ScaledLimit&, const ScaledLimit&) = default;
};

// Aerosol identity of a chemistry field (GRIB2 code tables 4.233 and 4.91; 255 = missing).
struct AerosolIdentity {
    std::uint16_t aerosol_type = 0;
    std::uint8_t size_interval_type = 255;
    std::uint8_t wavelength_interval_type = 255;
    std::optional<ScaledLimit> first_size{};
    std::optional<ScaledLimit> second_size{};
    std::optional<ScaledLimit> first_wavelength{};
    std::optional<ScaledLimit> second_wavelength{};

    friend constexpr bool operator==(const AerosolIdentity&, const AerosolIdentity&) = default;

    // A limit as a metadata (scale factor, scaled value) pair: two integers, or two nulls.
    static std::pair<json::Value, json::Value> limit_metadata(
        const std::optional<ScaledLimit>& limit);
    // The metadata aerosol block: aerosolType, typeOfSizeInterval, the two size limits,
    // typeOfWavelengthInterval and the two wavelength limits, in this key order.
    json::Value metadata() const;
};

// Lowest and highest physical value a variable's codebook spans, in the stored unit.
struct ValueRange {
    double low = 0;
    double high = 0;
};

// What a variable measures, where a rule follows the kind of quantity rather than the id:
// a temperature is read in kelvin, Celsius or Fahrenheit and stored in Celsius; some
// producers label soil temperatures Celsius while storing kelvin.
enum class Quantity : std::uint8_t { other, temperature, soil_temperature };

// "temperature", "soil temperature" or "other", as the catalogue names a quantity.
std::string_view quantity_name(Quantity quantity);

// One row of the registry.
struct VariableSpec {
    std::string_view id{};
    std::string_view label{};
    std::string_view unit{};  // unit of the stored (quantized) values
    ValueRange range{};
    GribIdentity identity{};
    // GRIB element name as GDAL reports it; empty for variables no file carries.
    std::string_view element{};
    std::string_view source_unit{};      // unit of the values as read from input files
    std::string_view series_variable{};  // name inside NetCDF series inputs; empty when none
    std::span<const AlternateEncoding> alternates{};
    std::span<const double> missing_values{};  // input values that mean "missing"
    // Further parameters under which the fast header index accepts a record.
    std::span<const ParameterCode> extra_codes{};
    std::optional<std::string_view> producer{};  // producer id the metadata writer requires
    std::optional<AerosolIdentity> aerosol{};
    // How the codebook follows from the profile; none for variables only read from inputs.
    std::optional<CodebookRule> codebook{};
    // RAW for fields whose frames do not resemble each other (precipitation type and rate,
    // reflectivity, turbulence), so that a residual against the frame before would not pay.
    format::Predictor predictor = format::Predictor::previous;
    Quantity quantity = Quantity::other;
};

// Pressure levels of the isobaric families, in registry order (hPa).
inline constexpr std::array<std::uint32_t, 8> kPressureLevels{1000, 925, 850, 700,
                                                              500,  300, 250, 200};
// Clear-air turbulence exists on these levels only, in registry order (hPa).
inline constexpr std::array<std::uint32_t, 3> kTurbulenceLevels{300, 250, 200};
// Heights (metres above mean sea level) of the reflectivity and cloud-water stacks, ascending.
inline constexpr std::array<std::uint32_t, 33> kReflectivityHeights{
    500,  750,   1000,  1250,  1500,  1750,  2000,  2250,  2500,  2750,  3000,
    3500, 4000,  4500,  5000,  5500,  6000,  6500,  7000,  7500,  8000,  8500,
    9000, 10000, 11000, 12000, 13000, 14000, 15000, 16000, 17000, 18000, 19000};
inline constexpr std::array<std::uint32_t, 24> kCloudWaterHeights{
    250,  500,  750,  1000, 1250, 1500, 1750, 2000, 2250, 2500,  2750,  3000,
    3500, 4000, 4500, 5000, 5500, 6000, 7000, 8000, 9000, 10000, 11000, 12000};

// Every row, in registry order (226 rows).
std::span<const VariableSpec> variable_registry();

// The row of `id`, or nullptr.
const VariableSpec* find_variable(std::string_view id);
// The row of `id`, or "unsupported variable: {}".
format::Result<const VariableSpec*> variable_spec(std::string_view id);

// The row of `id`, also where `id` writes a level with leading zeros ("tmp0850") or a height
// with a leading '+' ("refl+1000"); geopotential heights only by their exact id. Codebooks and
// container predictors are found through it; nullptr when no row matches.
const VariableSpec* find_quantized_variable(std::string_view id);

// A pressure-level id split into its family prefix and level (hPa).
struct IsobaricLevel {
    std::string_view prefix{};
    std::uint32_t level = 0;

    friend constexpr bool operator==(const IsobaricLevel&, const IsobaricLevel&) = default;
};

// Splits prefix + decimal level for the isobaric families (hgt, tmp, rh, spfh, ugrd,
// vgrd, uqflx, vqflx, vvel, thetae, cat) when the level is one of the family's levels.
std::optional<IsobaricLevel> isobaric_variable(std::string_view id);
// "refl" followed by the decimal digits of a reflectivity height.
bool reflectivity_level(std::string_view id);
// "clw" followed by the decimal digits of a cloud-water height.
bool cloud_water_level(std::string_view id);
// Whether the variable is a temperature: in the air, at the surface, in the soil or on
// a pressure level.
bool is_temperature(std::string_view id);
// A temperature of one height or layer with its own row's range, not one level of the
// isobaric tmp family, whose levels share the family's rules.
bool is_single_level_temperature(std::string_view id);

// Variables that do not change with the lead time (orography).
bool is_static(std::string_view id);

// Parses one or more decimal digits as a 32-bit unsigned value; nothing on any other
// character, an empty text or an overflow.
std::optional<std::uint32_t> parse_level_digits(std::string_view digits);

}  // namespace kiv
