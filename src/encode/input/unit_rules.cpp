/*
 * Turns a variable id and the unit text a source gives into an expression over A, the raw value,
 * that converts to the build's unit and usually clamps to a range, or refuses the unit. Units are
 * compared after one of several normalisations. stripped_unit trims brackets at the ends;
 * compact_unit lower-cases, spells ² as ^2 and drops spaces, "*" and brackets; filtered_unit does
 * the same without the ² rewrite; normalize_unit maps temperature spellings to C, F or K.
 * raster_expression tries single-level temperatures, then a chain of fixed ids, then isobaric
 * variables; any other id is refused.
 */
#include "encode/input/unit_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <span>
#include <sstream>

#include "encode/catalog/variables.hpp"
#include "format/result.hpp"
#include "format/text.hpp"

namespace kiv {
namespace {

using format::lower;
using format::trim;

using Units = std::initializer_list<std::string_view>;
using UnitList = std::span<const std::string_view>;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is never
    // rescanned.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Trimmed and lower-cased, without spaces, "*", brackets or parentheses.
std::string filtered_unit(std::string_view unit) {
    // Unlike compact_unit, this leaves ² as its UTF-8 bytes, so "m/s²" does not become "m/s^2".
    std::string text = lower(trim(unit));
    std::erase_if(text, [](char c) {
        return c == ' ' || c == '*' || c == '(' || c == ')' || c == '[' || c == ']';
    });
    return text;
}

bool one_of(std::string_view value, UnitList accepted) {
    return std::ranges::find(accepted, value) != accepted.end();
}
bool one_of(std::string_view value, Units accepted) {
    return one_of(value, UnitList(accepted.begin(), accepted.size()));
}

// The unit as messages show it.
std::string_view shown(std::string_view unit) {
    return unit.empty() ? "<missing>" : unit;
}

// For example, clamp("0", "100", "A*100") gives "maximum(0,minimum(100,A*100))".
std::string clamp(std::string_view low, std::string_view high, std::string_view value) {
    return fmt::format("maximum({},minimum({},{}))", low, high, value);
}

constexpr std::string_view kMetres[] = {"m", "metre", "meter", "metres", "meters"};
constexpr std::string_view kSeconds[] = {"s", "sec", "second", "seconds"};
constexpr std::string_view kDegrees[] = {"deg",     "degree",     "degrees",
                                         "degtrue", "degreetrue", "degreestrue"};
constexpr std::string_view kSpeeds[] = {"m/s", "mps", "ms-1", "m/sec", "ms^-1"};
constexpr std::string_view kMassFluxes[] = {"kg/m2s", "kg/m^2s", "kgm-2s-1", "kgm^-2s^-1"};
constexpr std::string_view kEnergies[] = {"j/kg", "jkg-1", "jkg^-1"};
// The empty string is listed, so a missing unit passes as a fraction.
constexpr std::string_view kFractions[] = {"", "1", "-", "fraction", "proportion"};

// A unit accepted by one fixed expression; anything else is `error` (one "{}": the unit).
EncodeResult<std::string> accept(bool accepted, std::string expression,
                                 fmt::format_string<std::string_view> error,
                                 std::string_view unit) {
    // The error's one placeholder receives the unit as shown, so an empty unit reads "<missing>".
    if (!accepted) return conversion_error(error, shown(unit));
    return expression;
}

EncodeResult<std::string> temperature_expression(std::string_view low, std::string_view high,
                                                 std::string_view unit) {
    const auto normal = normalize_unit(unit);
    KIV_TRY(normal);
    // normalize_unit has already refused anything but C, K and F, so the last branch is
    // Fahrenheit. For example, "[K]" with −60 and 50 gives "maximum(-60,minimum(50,A-273.15))".
    const std::string_view term = *normal == "C" ? "A" : *normal == "K" ? "A-273.15" : "(A-32)*5/9";
    return clamp(low, high, term);
}

EncodeResult<std::string> isobaric_expression(std::string_view id, std::string_view prefix,
                                              std::string_view unit) {
    if (prefix == "tmp") return temperature_expression("-60", "50", unit);
    if (prefix == "ugrd" || prefix == "vgrd") return wind_expression(unit);
    if (prefix == "rh") {
        // The stripped unit is compared exactly, so only "%" passes, with or without brackets
        // around it.
        return accept(stripped_unit(unit) == "%", clamp("0", "100", "A"),
                      "unsupported relative humidity unit: {}", unit);
    }
    if (prefix == "hgt") {
        // stripped_unit does not lower-case, so this match is case-sensitive.
        return accept(one_of(stripped_unit(unit), {"m", "gpm"}), "A",
                      "unsupported geopotential height unit: {}", unit);
    }
    if (prefix == "spfh") {
        // Kilograms per kilogram become grams per kilogram through A*1000, with no clamp.
        return accept(filtered_unit(unit) == "kg/kg", "A*1000",
                      "unsupported specific humidity unit: {}", unit);
    }
    if (prefix == "vvel") {
        // compact_unit drops spaces and "*", so "Pa s**-1" becomes "pas-1" and passes.
        return accept(one_of(compact_unit(unit), {"pa/s", "pas-1", "pas^-1"}),
                      clamp("-6.35", "6.35", "A"), "unsupported vertical velocity unit: {}", unit);
    }
    return conversion_error("unsupported variable: {}", id);
}

// Categorical units name their GRIB2 code table, spelt in many ways.
std::string code_table_unit(std::string_view unit) {
    // For example, "Code table 4.222" becomes "codetable4.222" and then "4.222".
    std::string text = compact_unit(unit);
    replace_all(text, "codetable", "");
    return text;
}

}  // namespace

std::string_view stripped_unit(std::string_view unit) {
    // Any run of bracket characters is trimmed from each end, matched or not: "[m]" gives "m",
    // "(%)" gives "%", and "[]" gives an empty view. Case is kept.
    constexpr std::string_view brackets = "[]()";
    unit = trim(unit);
    const auto first = unit.find_first_not_of(brackets);
    if (first == std::string_view::npos) return {};
    return unit.substr(first, unit.find_last_not_of(brackets) - first + 1);
}

EncodeResult<std::string> normalize_unit(std::string_view unit) {
    std::string text = lower(stripped_unit(unit));
    replace_all(text, "\xC2\xB0", "");  // °
    // "degrees" is removed before "degree"; otherwise "degrees C" would leave "s c". The word loop
    // then collapses the remaining white space to single spaces.
    replace_all(text, "degrees", "");
    replace_all(text, "degree", "");
    std::istringstream words(text);
    std::string collapsed, word;
    while (words >> word) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += word;
    }
    if (one_of(collapsed, {"c", "degc", "celsius"})) return std::string("C");
    if (one_of(collapsed, {"f", "degf", "fahrenheit"})) return std::string("F");
    if (one_of(collapsed, {"k", "kelvin"})) return std::string("K");
    return conversion_error("unsupported temperature unit: {}", shown(unit));
}

std::string compact_unit(std::string_view unit) {
    std::string text = lower(trim(unit));
    // ² becomes ^2 before the erase, so "kg/m²" compacts to "kg/m^2" and matches the caret
    // spellings.
    replace_all(text, "\xC2\xB2", "^2");  // ²
    std::erase_if(text, [](char c) {
        return c == ' ' || c == '*' || c == '(' || c == ')' || c == '[' || c == ']';
    });
    return text;
}

// Each accepted spelling is millimetres or a mass per area, since 1 kg/m² of water is 1 mm deep.
bool precipitation_accumulation_is_mm(std::string_view unit) {
    return one_of(compact_unit(unit),
                  {"mm", "kg/m2", "kgm-2", "kg/m^2", "kgm^-2", "kg/m2s", "kg/m^2s"});
}

EncodeResult<std::string> wind_expression(std::string_view unit) {
    // Wind components keep their m/s value and are clamped to ±64.
    return accept(one_of(filtered_unit(unit), kSpeeds), clamp("-64", "64", "A"),
                  "unsupported wind component unit: {}", unit);
}

EncodeResult<std::string> raster_expression(std::string_view id, std::string_view unit) {
    if (is_single_level_temperature(id)) {
        // The catalog row is dereferenced unchecked, so every single-level temperature id needs
        // one. Its range bounds become the clamp limits through fmt's shortest form.
        const ValueRange range = find_variable(id)->range;
        return temperature_expression(fmt::format("{}", range.low), fmt::format("{}", range.high),
                                      unit);
    }
    const std::string compact = compact_unit(unit);
    if (id == "tp") {
        // The unit is stripped and lower-cased before this test, and the values pass unscaled and
        // unclamped.
        const bool accepted = one_of(lower(stripped_unit(unit)), {"", "m", "-"}) ||
                              precipitation_accumulation_is_mm(unit);
        return accept(accepted, "A", "unsupported precipitation accumulation unit: {}", unit);
    }
    if (id == "icec") {
        // A fraction becomes a percentage: 0.35 gives 35, and the result is clamped to 0–100.
        return accept(one_of(compact, kFractions), clamp("0", "100", "A*100"),
                      "unsupported sea ice cover unit: {}", unit);
    }
    if (id == "cref" || reflectivity_level(id)) {
        return accept(one_of(compact, {"dbz", "db"}), clamp("0", "80", "A"),
                      "unsupported reflectivity unit: {}", unit);
    }
    if (id == "prate") {
        // A mass flux in kg/m²/s is mm/s of water, so A*3600 gives mm/h: 0.001 becomes 3.6 before
        // the 0–50 clamp.
        if (one_of(compact, {"mm/h", "mm/hr"})) return clamp("0", "50", "A");
        return accept(one_of(compact, kMassFluxes), clamp("0", "50", "A*3600"),
                      "unsupported precipitation rate unit: {}", unit);
    }
    if (id == "prate_ave") {
        // The averaged rate stays in kg/m²/s, unclamped.
        return accept(one_of(compact, kMassFluxes), "A", "unsupported precipitation rate unit: {}",
                      unit);
    }
    if (id == "dswrf") {
        return accept(one_of(compact, {"w/m2", "wm-2", "w/m^2", "wm^-2"}), clamp("0", "1270", "A"),
                      "unsupported radiative flux unit: {}", unit);
    }
    if (id == "icetk") {
        return accept(one_of(compact, kMetres), clamp("0", "5.08", "A"),
                      "unsupported sea ice thickness unit: {}", unit);
    }
    if (one_of(id, {"htsgw", "wvhgt", "swhgt"})) {
        return accept(one_of(compact, kMetres), clamp("0", "25.4", "A"),
                      "unsupported wave height unit: {}", unit);
    }
    if (one_of(id, {"perpw", "wvper", "swper"})) {
        return accept(one_of(compact, kSeconds), clamp("0", "25.4", "A"),
                      "unsupported wave period unit: {}", unit);
    }
    if (one_of(id, {"dirpw", "wvdir", "swdir"})) {
        return accept(one_of(compact, kDegrees), "A", "unsupported wave direction unit: {}", unit);
    }
    if (one_of(id, {"soilw1", "soilw2", "soilw3", "soilw4"})) {
        const bool accepted =
            one_of(compact, kFractions) ||
            one_of(compact, {"m3/m3", "m3m-3", "m^3/m^3", "m\xC2\xB3/m\xC2\xB3", "m^3m^-3"});
        return accept(accepted, clamp("-0.01", "1", "A"), "unsupported soil moisture unit: {}",
                      unit);
    }
    if (one_of(id, {"ugrd10m", "vgrd10m", "ugrd80m", "vgrd80m", "ugrd100m", "vgrd100m"})) {
        return wind_expression(unit);
    }
    if (id == "vis") {
        // Metres become kilometres through A/1000.
        return accept(one_of(compact, kMetres), "A/1000", "unsupported visibility unit: {}", unit);
    }
    if (id == "cin") {
        return accept(one_of(compact, kEnergies), clamp("-1016", "0", "A"),
                      "unsupported convective inhibition unit: {}", unit);
    }
    if (id == "cape") {
        return accept(one_of(compact, kEnergies), clamp("0", "6350", "A"),
                      "unsupported CAPE unit: {}", unit);
    }
    if (id == "gust") {
        return accept(one_of(filtered_unit(unit), kSpeeds), clamp("0", "127", "A"),
                      "unsupported wind gust unit: {}", unit);
    }
    if (one_of(id, {"tcdc", "lcdc", "mcdc", "hcdc"})) {
        const std::string cover = lower(stripped_unit(unit));
        // Percent passes as it is, and fractions are scaled by 100. The unit is stripped and
        // lower-cased but not compacted, so "0-1" must be written without spaces.
        if (cover == "%") return clamp("0", "100", "A");
        return accept(one_of(cover, {"-", "1", "0-1", "fraction", "proportion"}),
                      clamp("0", "100", "A*100"), "unsupported cloud cover unit: {}", unit);
    }
    if (id == "pwat") {
        return accept(one_of(compact, {"mm", "kg/m2", "kgm-2", "kg/m^2", "kgm^-2", "kgs-1m-1"}),
                      clamp("0", "127", "A"), "unsupported precipitable water unit: {}", unit);
    }
    if (id == "hpbl") {
        return accept(one_of(compact, kMetres), clamp("0", "5080", "A"),
                      "unsupported boundary layer height unit: {}", unit);
    }
    if (one_of(id, {"crain", "cfrzr", "cicep", "csnow"})) {
        const std::string code = code_table_unit(unit);
        // Beyond exact spellings, any unit containing 4.222 or 0=no passes, so longer table titles
        // are accepted too.
        const bool accepted = one_of(code, {"", "-", "1", "4.222", "0=no;1=yes"}) ||
                              code.contains("4.222") || code.contains("0=no");
        return accept(accepted, clamp("0", "1", "A"), "unsupported categorical unit: {}", unit);
    }
    if (id == "ptype") {
        const std::string code = code_table_unit(unit);
        const bool accepted = one_of(code, {"", "-", "1", "4.201"}) || code.contains("4.201");
        return accept(accepted, clamp("0", "8", "A"), "unsupported precipitation type unit: {}",
                      unit);
    }
    if (id == "prmsl") {
        // Pascals become hectopascals through A/100. The match is case-sensitive, so only "Pa"
        // passes.
        return accept(stripped_unit(unit) == "Pa", "A/100", "unsupported pressure unit: {}", unit);
    }
    if (id == "orog") {
        return accept(one_of(compact, {"m", "gpm", "m^2/s^2", "m^2s^-2"}), "A",
                      "unsupported orography unit: {}", unit);
    }
    if (one_of(id, {"aod", "aoddust", "aodsalt", "aodsulf", "aodorg", "aodbc"})) {
        return accept(one_of(filtered_unit(unit), {"", "1", "-", "numeric"}), clamp("0", "5", "A"),
                      "unsupported aerosol optical depth unit: {}", unit);
    }
    if (one_of(id, {"pm25", "pm10", "pm10dust"})) {
        const VariableSpec* row = find_variable(id);
        // The catalog's upper bound is cut toward zero and printed as an integer: 999.9 gives
        // "999".
        const auto high = fmt::format("{}", static_cast<long long>(std::trunc(row->range.high)));
        const bool accepted =
            one_of(filtered_unit(unit), {"ug/m3", "ug/m^3", "\xC2\xB5g/m3", "\xC2\xB5g/m^3",
                                         "\xC2\xB5g/m\xC2\xB3", "10^-6g/m3", "10^-6g/m^3"});
        return accept(accepted, clamp("0", high, "A"), "unsupported particulate matter unit: {}",
                      unit);
    }
    // Isobaric ids come last, after every fixed id, and are routed by their prefix.
    if (const auto level = isobaric_variable(id))
        return isobaric_expression(id, level->prefix, unit);
    return conversion_error("unsupported variable: {}", id);
}

}  // namespace kiv
