/*
 * Implements registry lookups, the parsing of level-suffixed variable ids, and two GRIB2 encoding
 * helpers. find_variable matches ids exactly. find_quantized_variable falls back to reading a refl
 * or clw height or an isobaric level through parse_level_digits, then retries the exact lookup
 * under the canonical spelling. isobaric_variable and the height checks accept a suffix only when
 * its number is one of the family's fixed levels. scaled_surface_value and AerosolIdentity turn
 * surface values and aerosol limits into the scale-factor and scaled-value pairs written to
 * metadata.
 */
#include "encode/catalog/variables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kiv {
namespace {

// Isobaric families and the levels each is defined on.
struct IsobaricFamily {
    std::string_view prefix;
    std::span<const std::uint32_t> levels;
};

// No prefix here is a prefix of another, so at most one family's prefix can match a given id.
constexpr IsobaricFamily kIsobaricFamilies[] = {
    {"hgt", kPressureLevels},    {"tmp", kPressureLevels},   {"rh", kPressureLevels},
    {"spfh", kPressureLevels},   {"ugrd", kPressureLevels},  {"vgrd", kPressureLevels},
    {"uqflx", kPressureLevels},  {"vqflx", kPressureLevels}, {"vvel", kPressureLevels},
    {"thetae", kPressureLevels}, {"cat", kTurbulenceLevels},
};

bool contains(std::span<const std::uint32_t> values, std::uint32_t value) {
    return std::ranges::find(values, value) != values.end();
}

// prefix followed by the digits of one of `heights`.
bool height_level(std::string_view id, std::string_view prefix,
                  std::span<const std::uint32_t> heights) {
    if (!id.starts_with(prefix)) return false;
    const auto height = parse_level_digits(id.substr(prefix.size()));
    // Leading zeros pass, because the digits are parsed as a number: "refl01000" is accepted, but
    // "refl+1000" is not, since '+' is no digit.
    return height && contains(heights, *height);
}

}  // namespace

std::optional<std::uint32_t> parse_level_digits(std::string_view digits) {
    // An empty suffix, such as the bare "tmp", gives no level.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Accumulating in 64 bits lets the overflow show after each digit before it could wrap, so
        // "4294967296" is refused while "4294967295" parses.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

format::Result<ScaledSurfaceValue> scaled_surface_value(double value) {
    // Past 2^53 every double is an integer, but the scaled value must still fit 64 bits.
    constexpr double kLimit = 9.2e18;
    double power = 1;
    // Each pass multiplies by ten, trying scale factors 0 through 6 in turn; the first that yields
    // a near-integer wins.
    for (std::int8_t scale = 0; scale <= 6; ++scale, power *= 10) {
        const double scaled = value * power;
        const double rounded = std::round(scaled);
        // 0.1 fails at scale 0 and gives {1, 1} at scale 1, while 101325 gives {0, 101325}. A
        // value like 1e-7 fails every scale, and NaN or infinite values fail the comparisons. The
        // limit keeps the cast to int64 in range.
        if (std::fabs(scaled - rounded) < 1e-9 && std::fabs(rounded) < kLimit) {
            return ScaledSurfaceValue{scale, static_cast<std::int64_t>(rounded)};
        }
    }
    return format::fail("fixed surface value is not representable: {}", value);
}

std::pair<json::Value, json::Value> AerosolIdentity::limit_metadata(
    const std::optional<ScaledLimit>& limit) {
    // An absent limit still yields both keys, as two nulls.
    if (!limit) return {json::Value(nullptr), json::Value(nullptr)};
    // Both parts are widened to 64-bit integers before becoming JSON values.
    return {json::Value(static_cast<std::int64_t>(limit->scale_factor)),
            json::Value(static_cast<std::uint64_t>(limit->scaled_value))};
}

json::Value AerosolIdentity::metadata() const {
    json::Value block = json::Value::object();
    const auto put_limit = [&block](const char* scale_key, const char* value_key,
                                    const std::optional<ScaledLimit>& limit) {
        // Each limit writes its scale key and its value key together, so the two are always set as
        // a pair.
        auto [scale, value] = limit_metadata(limit);
        block[scale_key] = std::move(scale);
        block[value_key] = std::move(value);
    };
    block["aerosolType"] = aerosol_type;
    block["typeOfSizeInterval"] = size_interval_type;
    put_limit("scaleFactorOfFirstSize", "scaledValueOfFirstSize", first_size);
    put_limit("scaleFactorOfSecondSize", "scaledValueOfSecondSize", second_size);
    block["typeOfWavelengthInterval"] = wavelength_interval_type;
    put_limit("scaleFactorOfFirstWavelength", "scaledValueOfFirstWavelength", first_wavelength);
    put_limit("scaleFactorOfSecondWavelength", "scaledValueOfSecondWavelength", second_wavelength);
    return block;
}

const VariableSpec* find_variable(std::string_view id) {
    const auto registry = variable_registry();
    const auto row = std::ranges::find(registry, id, &VariableSpec::id);
    return row == registry.end() ? nullptr : &*row;
}

format::Result<const VariableSpec*> variable_spec(std::string_view id) {
    if (const VariableSpec* row = find_variable(id)) return row;
    return format::fail("unsupported variable: {}", id);
}

const VariableSpec* find_quantized_variable(std::string_view id) {
    if (const VariableSpec* row = find_variable(id)) return row;
    // Once a refl or clw prefix matches, the result is final and the isobaric fallback is never
    // tried. The height is not checked against the height tables here; the lookup of the rebuilt
    // id decides, as with "refl+01000" becoming "refl1000".
    for (const std::string_view prefix : {std::string_view{"refl"}, std::string_view{"clw"}}) {
        if (!id.starts_with(prefix)) continue;
        std::string_view digits = id.substr(prefix.size());
        if (digits.starts_with('+')) digits.remove_prefix(1);
        const auto height = parse_level_digits(digits);
        // A suffix that does not parse gives nullptr.
        return height ? find_variable(fmt::format("{}{}", prefix, *height)) : nullptr;
    }
    // Geopotential heights have a row per level but no codebook under any other spelling.
    const auto split = isobaric_variable(id);
    // "tmp0850" splits to tmp and 850 and is retried as "tmp850". Since the exact lookup already
    // missed, any spelling such as "hgt0500" ends here.
    if (!split || split->prefix == "hgt") return nullptr;
    return find_variable(fmt::format("{}{}", split->prefix, split->level));
}

std::optional<IsobaricLevel> isobaric_variable(std::string_view id) {
    for (const IsobaricFamily& family : kIsobaricFamilies) {
        // A matching prefix whose level is not among the family's levels does not end the search;
        // the remaining families are still tried.
        if (!id.starts_with(family.prefix)) continue;
        const auto level = parse_level_digits(id.substr(family.prefix.size()));
        if (level && contains(family.levels, *level)) return IsobaricLevel{family.prefix, *level};
    }
    return std::nullopt;
}

bool reflectivity_level(std::string_view id) {
    return height_level(id, "refl", kReflectivityHeights);
}

bool cloud_water_level(std::string_view id) {
    return height_level(id, "clw", kCloudWaterHeights);
}

std::string_view quantity_name(Quantity quantity) {
    switch (quantity) {
        case Quantity::temperature:
            return "temperature";
        case Quantity::soil_temperature:
            return "soil temperature";
        case Quantity::other:
            // Quantity::other, and any value outside the named cases, falls out of the switch to
            // "other".
            break;
    }
    return "other";
}

bool is_temperature(std::string_view id) {
    const VariableSpec* row = find_variable(id);
    // Any quantity but other counts, so temperature and soil_temperature rows both qualify; an
    // unknown id gives false.
    return row != nullptr && row->quantity != Quantity::other;
}

bool is_single_level_temperature(std::string_view id) {
    // Excludes the levels of the isobaric tmp family, like "tmp850", even when their rows are
    // temperatures.
    return is_temperature(id) && !isobaric_variable(id);
}

bool is_static(std::string_view id) {
    // Only the exact id "orog" counts.
    return id == "orog";
}

}  // namespace kiv
