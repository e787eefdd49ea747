/*
 * Decides whether one GDAL band of a GRIB file holds a given variable. BandTexts wraps a band's
 * metadata items, upper-casing element and short name, joining comment, level and description into
 * search texts, and lazily parsing and caching the assembled template values and the field
 * identity. BandMatcher::for_variable picks a rule for an id: first the fixed id table, then
 * reflectivity ids, then isobaric ids. Matching uses the parsed identity whenever one exists and
 * otherwise falls back to text rules over element, short name and description phrases. Height and
 * isobaric phrases are tested with RE2 patterns.
 */
#include "encode/input/band_match.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "format/result.hpp"
#include "format/text.hpp"

namespace kiv {
namespace {

using format::lower;

// ASCII-only: bytes outside a–z are copied unchanged.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The patterns are fixed texts; one that does not compile is a programming error.
void compiled_or_abort(const re2::RE2& pattern) {
    // A pattern that fails to compile stops the process instead of silently matching nothing.
    if (pattern.ok()) return;
    std::fprintf(stderr, "invalid pattern %s: %s\n", pattern.pattern().c_str(),
                 pattern.error().c_str());
    std::abort();
}

// "{metres} m above ground" in free text, not preceded by a digit ("12 m" is not "2 m").
struct HeightPatterns {
    // "2 m above ground", "2m above ground" and "2.0 meters above ground" match; "12 m above
    // ground" does not, because the digit must follow the start or a non-digit.
    re2::RE2 two{R"((?i)(?:^|[^0-9])2(?:\.0+)?\s*m(?:eter)?s?\s+above\s+ground)"};
    re2::RE2 ten{R"((?i)(?:^|[^0-9])10(?:\.0+)?\s*m(?:eter)?s?\s+above\s+ground)"};
    re2::RE2 eighty{R"((?i)(?:^|[^0-9])80(?:\.0+)?\s*m(?:eter)?s?\s+above\s+ground)"};
    re2::RE2 hundred{R"((?i)(?:^|[^0-9])100(?:\.0+)?\s*m(?:eter)?s?\s+above\s+ground)"};

    HeightPatterns() {
        for (const re2::RE2* pattern : {&two, &ten, &eighty, &hundred}) compiled_or_abort(*pattern);
    }
};

// Compiled once per process, on first use, and shared read-only by every thread.
const HeightPatterns& height_patterns() {
    // A function-local static is initialised once even with concurrent first calls, and RE2
    // matching on a const pattern needs no lock.
    static const HeightPatterns patterns;
    return patterns;
}

// Any height other than 2, 10 or 80 gets the 100 m pattern; named_rule only produces these four
// heights.
const re2::RE2& height_pattern(std::uint32_t metres) {
    const HeightPatterns& patterns = height_patterns();
    switch (metres) {
        case 2:
            return patterns.two;
        case 10:
            return patterns.ten;
        case 80:
            return patterns.eighty;
        default:
            return patterns.hundred;
    }
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Takes one optional leading '+'. Rejects empty text, a lone "+", trailing characters ("12a") and
// values outside int64.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// A fixed surface given as (scale factor, scaled value) equals `expected` exactly;
// no expected value accepts any surface value.
bool surface_value_is(std::optional<double> expected, std::int64_t scale, std::int64_t scaled) {
    // The value is scaled / 10^scale, so scale 1 and scaled 20 give 2.0. It is compared exactly
    // with the expected double, and a missing scaled value never matches.
    if (!expected) return true;
    if (is_missing_value(scaled)) return false;
    return static_cast<double>(scaled) / std::pow(10.0, static_cast<double>(scale)) == *expected;
}

// Discipline, category, number and first surface of a template 4.0 field.
bool has_identity(const BandTexts& band, std::span<const std::int64_t> v,
                  const GribIdentity& identity) {
    // Template 4.0 positions: category at 0, number at 1, surface type at 9, scale at 10, scaled
    // value at 11, so v needs at least 12 values.
    return band.discipline() == identity.discipline && v[0] == identity.parameter_category &&
           v[1] == identity.parameter_number && v[9] == identity.surface_type &&
           surface_value_is(identity.surface_value, v[10], v[11]);
}

// The assembled values of a template `number` field with at least `count` values.
const std::vector<std::int64_t>* template_values(const BandTexts& band, std::string_view number,
                                                 std::size_t count) {
    // The template number is compared as text, so "0" matches only that exact spelling.
    if (band.value("GRIB_PDS_PDTN") != number) return nullptr;
    const auto& values = band.assembled_values();
    if (!values || values->size() < count) return nullptr;
    return &*values;
}

bool surface_test(const BandTexts& band) {
    // Any one of three signs marks the surface: a "-SFC" short name, a `sfc="` item, or the
    // ground-or-water phrase.
    return band.short_name().ends_with("-SFC") || contains(band.searchable_lower(), "sfc=\"") ||
           contains(band.searchable_lower(), "ground or water surface");
}

// A second element name accepted for three surface elements; an empty result means no alias.
std::string_view element_alias(std::string_view element) {
    if (element == "TMP") return "SKINT";
    if (element == "PERPW") return "PWPER";
    if (element == "DIRPW") return "WWSDIR";
    return {};
}

template <typename T>
std::optional<T> narrow(std::int64_t value) {
    // Values outside T's range give no value rather than wrapping, e.g. 300 for uint8_t.
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

// A (scale factor, scaled value) limit; absent when the scaled value is missing.
bool read_limit(std::int64_t scale, std::int64_t scaled, std::optional<ScaledLimit>& limit) {
    // A missing scaled value leaves the limit absent and still succeeds. An out-of-range scale or
    // value fails the whole aerosol identity.
    if (is_missing_value(scaled)) return true;
    const auto factor = narrow<std::int8_t>(scale);
    const auto value = narrow<std::uint32_t>(scaled);
    if (!factor || !value) return false;
    limit = ScaledLimit{*factor, *value};
    return true;
}

// Whether `digits` occur in `text` at the start or after a character that is not a digit.
bool has_number_starting(std::string_view text, std::string_view digits) {
    // Searching again from at+1 tries every occurrence. For digits "50", "850 mb" fails at index 1
    // (preceded by '8'), while "50 mb" succeeds at index 0.
    for (auto at = text.find(digits); at != std::string_view::npos;
         at = text.find(digits, at + 1)) {
        if (at == 0 || text[at - 1] < '0' || text[at - 1] > '9') return true;
    }
    return false;
}

// Where GDAL's assembled values of a product definition template hold the identity:
// the first fixed surface (type, scale factor, scaled value; the second follows), and
// the type of statistical processing.
struct AssembledLayout {
    // Position of the first surface type; its scale and scaled value follow, then the second
    // surface's three values.
    std::size_t surface = 0;
    std::optional<std::size_t> statistical{};
    bool aerosol = false;
    std::size_t count = 0;  // values the identity needs
};

// Only these template numbers give an identity. For template 8 the surface is at 9 and the
// processing type at 23, so 24 values are needed; for template 48 the second surface ends at 25,
// so 26 are needed.
std::optional<AssembledLayout> assembled_layout(std::string_view template_number) {
    if (template_number == "0" || template_number == "1" || template_number == "2")
        return AssembledLayout{.surface = 9, .count = 15};
    if (template_number == "8")
        return AssembledLayout{.surface = 9, .statistical = 23, .count = 24};
    if (template_number == "11")
        return AssembledLayout{.surface = 9, .statistical = 26, .count = 27};
    if (template_number == "12")
        return AssembledLayout{.surface = 9, .statistical = 25, .count = 26};
    if (template_number == "48")
        return AssembledLayout{.surface = 20, .aerosol = true, .count = 26};
    return std::nullopt;
}

std::optional<double> assembled_surface_value(std::int64_t scale, std::int64_t scaled) {
    if (is_missing_value(scaled)) return std::nullopt;
    return fixed_surface_value(scale, scaled);
}

std::optional<GribFieldIdentity> identity_of(std::int64_t discipline,
                                             std::span<const std::int64_t> v,
                                             const AssembledLayout& layout) {
    // Reads v[s] through v[s+5]; the layout's count guarantees they exist, e.g. 15 values for s=9.
    const std::size_t s = layout.surface;
    const auto code = narrow<std::uint8_t>(discipline);
    const auto category = narrow<std::uint8_t>(v[0]);
    const auto number = narrow<std::uint8_t>(v[1]);
    const auto first = narrow<std::uint8_t>(v[s]);
    const auto second = narrow<std::uint8_t>(v[s + 3]);
    // Any code out of uint8 range gives no identity, so match falls back to the text rules.
    if (!code || !category || !number || !first || !second) return std::nullopt;
    GribFieldIdentity identity{.discipline = *code,
                               .category = *category,
                               .number = *number,
                               .surface_type = *first,
                               .surface_value = assembled_surface_value(v[s + 1], v[s + 2]),
                               .second_surface_type = *second,
                               .second_surface_value = assembled_surface_value(v[s + 4], v[s + 5])};
    if (layout.statistical) {
        identity.statistical = narrow<std::uint8_t>(v[*layout.statistical]);
        if (!identity.statistical) return std::nullopt;
    }
    if (layout.aerosol) {
        // The aerosol fields are read from the same assembled values, starting at index 2.
        identity.aerosol = assembled_aerosol(v);
        if (!identity.aerosol) return std::nullopt;
    }
    return identity;
}

using Rule = BandMatcher::Rule;

bool one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
    return std::ranges::find(ids, id) != ids.end();
}

struct RuleOfId {
    Rule rule;
    std::uint32_t height = 0;  // metres, for the height rules
};

// The rule of the ids named by the identification table; other ids are resolved
// through the registry's level families.
std::optional<RuleOfId> named_rule(std::string_view id) {
    // Each id maps to one rule; height ids also carry their height in metres. Ids not listed are
    // tried against the reflectivity and isobaric families by for_variable.
    if (id == "tp") return RuleOfId{Rule::precipitation_total};
    if (one_of(id, {"aod", "aoddust", "aodsalt", "aodsulf", "aodorg", "aodbc", "pm25", "pm10",
                    "pm10dust"})) {
        return RuleOfId{Rule::aerosol};
    }
    if (one_of(id, {"cin", "vis", "gust", "cape", "hpbl", "icec", "dswrf", "crain", "cfrzr",
                    "cicep", "csnow", "icetk", "htsgw", "perpw", "dirpw", "wvhgt", "wvper", "wvdir",
                    "tmpsfc"})) {
        return RuleOfId{Rule::surface_element};
    }
    if (one_of(id, {"lcdc", "mcdc", "hcdc"})) return RuleOfId{Rule::cloud_layer};
    if (one_of(id, {"tcdc", "cref", "pwat"})) return RuleOfId{Rule::atmosphere_column};
    if (id == "orog") return RuleOfId{Rule::orography};
    if (one_of(id, {"tmp2m", "dpt2m", "aptmp2m"})) return RuleOfId{Rule::height, 2};
    if (one_of(id, {"ugrd10m", "vgrd10m"})) return RuleOfId{Rule::height, 10};
    if (one_of(id, {"ugrd80m", "vgrd80m"})) return RuleOfId{Rule::height, 80};
    if (one_of(id, {"ugrd100m", "vgrd100m"})) return RuleOfId{Rule::height, 100};
    if (one_of(id, {"prate", "prate_ave"})) return RuleOfId{Rule::precipitation_rate};
    if (id == "prmsl") return RuleOfId{Rule::mean_sea_level};
    if (one_of(id, {"swhgt", "swper", "swdir"})) return RuleOfId{Rule::ordered_sequence};
    if (one_of(id,
               {"tsoil1", "tsoil2", "tsoil3", "tsoil4", "soilw1", "soilw2", "soilw3", "soilw4"})) {
        return RuleOfId{Rule::grib_code};
    }
    return std::nullopt;
}

}  // namespace

// Either of two sentinel values marks a missing scaled value; every helper checks it before
// dividing.
bool is_missing_value(std::int64_t value) {
    return value == 4294967295 || value == -2147483647;
}

// Keeps a pointer to the band, so the BandTexts must not outlive it. The searchable text keeps the
// short name's original case, while its lowered copy serves phrase tests.
BandTexts::BandTexts(const BandInfo& band) : band_(&band) {
    element_ = upper(value("GRIB_ELEMENT"));
    const std::string_view short_name = value("GRIB_SHORT_NAME");
    short_name_ = upper(short_name);
    description_text_ =
        fmt::format("{} {} {}", value("GRIB_COMMENT"), value("GRIB_LEVEL"), band.description);
    searchable_ = fmt::format("{} {}", short_name, description_text_);
    searchable_lower_ = lower(searchable_);
    description_lower_ = lower(description_text_);
}

// An absent metadata item reads as empty text.
std::string_view BandTexts::value(std::string_view key) const {
    return band_->item(key).value_or(std::string_view());
}

// The flag is set before parsing, so a failed parse is not retried. Any token that is not an
// integer leaves the whole result absent rather than partial, while empty text yields an empty
// list.
const std::optional<std::vector<std::int64_t>>& BandTexts::assembled_values() const {
    if (values_parsed_) return values_;
    values_parsed_ = true;
    std::vector<std::int64_t> values;
    const std::string_view text = value("GRIB_PDS_TEMPLATE_ASSEMBLED_VALUES");
    constexpr std::string_view space = " \t\n\v\f\r";
    for (std::size_t at = text.find_first_not_of(space); at != std::string_view::npos;) {
        const std::size_t end = std::min(text.find_first_of(space, at), text.size());
        const auto number = parse_integer(text.substr(at, end - at));
        if (!number) return values_;
        values.push_back(*number);
        at = text.find_first_not_of(space, end);
    }
    values_ = std::move(values);
    return values_;
}

// The identity stays absent when the template has no layout, values are missing or too few, the
// discipline does not parse, or any field is out of range.
const std::optional<GribFieldIdentity>& BandTexts::identity() const {
    if (identity_read_) return identity_;
    identity_read_ = true;
    const auto layout = assembled_layout(value("GRIB_PDS_PDTN"));
    const auto& values = assembled_values();
    const auto code = discipline();
    if (!layout || !values || values->size() < layout->count || !code) return identity_;
    identity_ = identity_of(*code, *values, *layout);
    return identity_;
}

// Only the text before the first '(' is parsed; without a '(' the whole text is used.
std::optional<std::int64_t> BandTexts::discipline() const {
    const std::string_view text = value("GRIB_DISCIPLINE");
    return parse_integer(text.substr(0, text.find('(')));
}

// The order matters: the named table first, then a derived-id error for ptype, reflectivity
// levels, and isobaric ids. Anything else is unsupported. The spec row must also exist, and an
// isobaric row without an element is rejected as derived.
EncodeResult<BandMatcher> BandMatcher::for_variable(
    std::string_view id, std::span<const StatisticalOverride> overrides) {
    std::optional<Rule> rule;
    std::uint32_t level = 0;
    if (const auto named = named_rule(id)) {
        rule = named->rule;
        level = named->height;
    }
    if (!rule && id == "ptype") return conversion_error("ptype is derived, not a GRIB record");
    if (!rule && reflectivity_level(id)) rule = Rule::radar_product;
    if (!rule) {
        if (const auto isobaric = isobaric_variable(id)) {
            rule = Rule::isobaric;
            level = isobaric->level;
        }
    }
    if (!rule) return conversion_error("unsupported variable: {}", id);
    KIV_ASSIGN_OR_RETURN(const VariableSpec* row, encode_result(variable_spec(id)));
    if (rule == Rule::isobaric && row->element.empty()) {
        return conversion_error("{} is derived, not a GRIB record", id);
    }
    BandMatcher matcher(*rule, id, row, overrides);
    matcher.element_ = upper(row->element);
    matcher.level_ = level;
    return matcher;
}

// Once an identity parses, the text rules are never consulted, even when the identity matches
// nothing.
IdentityMatch BandMatcher::match(const BandTexts& band) const {
    if (const auto& identity = band.identity()) return variable_.match(*identity).kind;
    return text_rule_matches(band) ? IdentityMatch::own : IdentityMatch::none;
}

bool BandMatcher::text_rule_matches(const BandTexts& band) const {
    const std::string& element = band.element();
    const std::string& short_name = band.short_name();
    const std::string& phrases = band.searchable_lower();
    switch (rule_) {
        case Rule::precipitation_total: {
            // Element "unknown" is accepted here and must then be confirmed by the comment's
            // category and subcategory or by a total-precipitation phrase.
            const std::string element_lower = lower(element);
            if (element_lower != "tp" && element_lower != "apcp" && element_lower != "tprate" &&
                element_lower != "unknown") {
                return false;
            }
            if (short_name != "0-SFC" && !contains(band.description_lower(), "surface")) {
                return false;
            }
            return contains(band.value("GRIB_COMMENT"), "cat 1, subcat 193") ||
                   contains(band.description_lower(), "total precipitation");
        }
        case Rule::aerosol: {
            if (!row_->aerosol) return false;
            // Template 48 needs at least 23 values, because its first surface sits at positions 20
            // to 22.
            const auto* v = template_values(band, "48", 23);
            if (v == nullptr) return false;
            const GribIdentity& identity = row_->identity;
            if (band.discipline() != identity.discipline ||
                (*v)[0] != identity.parameter_category || (*v)[1] != identity.parameter_number ||
                (*v)[20] != identity.surface_type ||
                !surface_value_is(identity.surface_value, (*v)[21], (*v)[22])) {
                return false;
            }
            return assembled_aerosol(*v) == row_->aerosol;
        }
        case Rule::surface_element: {
            // Matches the variable's element or its alias on a surface. Gust at 10 m and
            // most-unstable CAPE are further accepted forms.
            const std::string_view alias = element_alias(element_);
            if ((element == element_ || (!alias.empty() && element == alias)) &&
                surface_test(band)) {
                return true;
            }
            if (id_ == "gust" && element == "GUST") {
                return short_name == "10-M-HTGL" || short_name == "10-HTGL" ||
                       re2::RE2::PartialMatch(band.searchable(), height_pattern(10));
            }
            if (id_ == "cape" && element == "CAPE") {
                return contains(phrases, "most unstable") || contains(phrases, "mudl");
            }
            return false;
        }
        case Rule::cloud_layer: {
            if (element != element_) return false;
            if (id_ == "lcdc") return short_name == "0-LCY" || contains(phrases, "low cloud");
            if (id_ == "mcdc") {
                return short_name == "0-MCY" || contains(phrases, "middle cloud") ||
                       contains(phrases, "medium cloud");
            }
            // Any cloud-layer id other than lcdc and mcdc is tested as high cloud; the table maps
            // only hcdc here.
            return short_name == "0-HCY" || contains(phrases, "high cloud");
        }
        case Rule::atmosphere_column: {
            if (element == element_ &&
                (short_name == "0-EATM" || contains(phrases, "entire atmosphere"))) {
                return true;
            }
            // tcdc also accepts an unknown element on the surface whose comment names category 6,
            // subcategory 192, or a TCDC element with any surface sign.
            if (id_ == "tcdc") {
                if (lower(element) == "unknown" &&
                    (short_name == "0-SFC" || contains(phrases, "ground or water surface")) &&
                    contains(band.value("GRIB_COMMENT"), "cat 6, subcat 192")) {
                    return true;
                }
                return element == "TCDC" && surface_test(band);
            }
            if (id_ == "cref") return is_mrms_record(band, *row_, "MERGEDREFLECTIVITYQCCOMPOSITE");
            return false;
        }
        case Rule::orography:
            if (!surface_test(band)) return false;
            if (element == "HGT") return true;
            return (element == "Z" || element == "GP") && contains(phrases, "geopotential");
        case Rule::height: {
            if (element != element_) return false;
            // For level 2 the short names "2-M-HTGL" and "2-HTGL" match directly; otherwise the
            // height phrase pattern decides.
            const std::string metres = fmt::format("{}", level_);
            if (short_name == metres + "-M-HTGL" || short_name == metres + "-HTGL") return true;
            return re2::RE2::PartialMatch(band.searchable(), height_pattern(level_));
        }
        case Rule::precipitation_rate:
            if (element == "PRATE" && (short_name == "0-SFC" || contains(phrases, "surface"))) {
                return true;
            }
            return id_ == "prate" && is_mrms_record(band, *row_, "PRECIPRATE");
        case Rule::mean_sea_level:
            if (element != "PRES" && element != "PRMSL" && element != "MSLMA") return false;
            return short_name == "0-MSL" || contains(phrases, "mean sea level");
        case Rule::ordered_sequence:
            return is_ordered_sequence_record(band, *row_);
        case Rule::grib_code: {
            // Needs a template 0 band with at least 12 values and a parsable discipline. It then
            // matches the row's own identity or any alternate.
            const auto* v = template_values(band, "0", 12);
            if (v == nullptr || !band.discipline()) return false;
            if (has_identity(band, *v, row_->identity)) return true;
            return std::ranges::any_of(row_->alternates, [&](const AlternateEncoding& alternate) {
                return has_identity(band, *v, alternate.identity);
            });
        }
        case Rule::radar_product:
            return is_mrms_record(band, *row_, "MERGEDREFLECTIVITYQC");
        case Rule::isobaric:
            return is_isobaric_record(band, element_, level_);
    }
    // Reached only if rule_ holds a value outside the enumerated rules.
    return false;
}

// Builds a fresh matcher and band texts on every call, so an unsupported id returns its error
// here.
EncodeResult<bool> band_matches(std::string_view id, const BandInfo& band) {
    KIV_ASSIGN_OR_RETURN(const BandMatcher matcher, BandMatcher::for_variable(id));
    return matcher.matches(BandTexts(band));
}

// The level is in hectopascals; 500 becomes 50000 Pa and short name "50000-ISBL". The 64-bit
// product cannot overflow.
bool is_isobaric_record(const BandTexts& band, std::string_view element, std::uint32_t level) {
    if (band.element() != element) return false;
    const std::uint64_t pascals = std::uint64_t{level} * 100;
    if (band.short_name() == fmt::format("{}-ISBL", pascals)) return true;
    // Both spellings the pattern accepts start with the level's digits after a non-digit,
    // so text without them cannot match and the pattern need not be compiled for it.
    const std::string& text = band.description_text();
    // The pattern accepts "500 mb", "500 [hPa]" or "50000 Pa", each ending at a non-alphanumeric
    // character or the end of the text.
    if (!has_number_starting(text, fmt::format("{}", level))) return false;
    // Built from two integers, so it always compiles; not worth sharing between tests.
    const re2::RE2 pattern(
        fmt::format(R"((?i)(?:^|[^0-9])(?:{}\s*\[?(?:mb|hpa)\]?|{}\s*\[?pa\]?)(?:$|[^a-z0-9]))",
                    level, pascals));
    compiled_or_abort(pattern);
    return re2::RE2::PartialMatch(text, pattern);
}

bool is_mrms_record(const BandTexts& band, const VariableSpec& row,
                    std::string_view expected_element) {
    // Requires this exact element and discipline text "209".
    if (band.element() != expected_element || band.value("GRIB_DISCIPLINE") != "209") {
        return false;
    }
    const GribIdentity* identity = &row.identity;
    // The first alternate encoded under discipline 209 replaces the row's own identity.
    for (const AlternateEncoding& alternate : row.alternates) {
        if (alternate.identity.discipline == 209) {
            identity = &alternate.identity;
            break;
        }
    }
    if (const auto* v = template_values(band, "0", 12)) {
        return (*v)[0] == identity->parameter_category && (*v)[1] == identity->parameter_number &&
               (*v)[9] == identity->surface_type &&
               surface_value_is(identity->surface_value, (*v)[10], (*v)[11]);
    }
    // Without template values, a type 102 surface is checked through the short name; a value of
    // 500.0 formats as "500", giving "500-GPML". Any other surface accepts the band on element and
    // discipline alone.
    if (identity->surface_type == 102 && identity->surface_value) {
        return band.short_name() == fmt::format("{}-GPML", *identity->surface_value);
    }
    return true;
}

bool is_ordered_sequence_record(const BandTexts& band, const VariableSpec& row) {
    if (band.element() != upper(row.element)) return false;
    const GribIdentity& identity = row.identity;
    // NaN compares unequal to every value, so a row without a surface value never matches through
    // template values.
    const double level = identity.surface_value.value_or(std::nan(""));
    if (const auto* v = template_values(band, "0", 12)) {
        return band.discipline() == identity.discipline && (*v)[0] == identity.parameter_category &&
               (*v)[1] == identity.parameter_number && (*v)[9] == identity.surface_type &&
               !is_missing_value((*v)[11]) &&
               static_cast<double>((*v)[11]) / std::pow(10.0, static_cast<double>((*v)[10])) ==
                   level;
    }
    // For level 1 and surface type 150 the expected short name would be "1-RESERVED(150)".
    return band.short_name() == fmt::format("{}-RESERVED({})", level, identity.surface_type);
}

// Positions: aerosol type 2, size interval type 3, size limits 4 to 7, wavelength interval type 8,
// wavelength limits 9 to 12. An interval type of 255 skips its limits, leaving them absent.
std::optional<AerosolIdentity> assembled_aerosol(std::span<const std::int64_t> v) {
    if (v.size() < 13) return std::nullopt;
    const auto type = narrow<std::uint16_t>(v[2]);
    const auto size_type = narrow<std::uint8_t>(v[3]);
    const auto wavelength_type = narrow<std::uint8_t>(v[8]);
    if (!type || !size_type || !wavelength_type) return std::nullopt;
    AerosolIdentity identity{.aerosol_type = *type,
                             .size_interval_type = *size_type,
                             .wavelength_interval_type = *wavelength_type};
    if (*size_type != 255 && (!read_limit(v[4], v[5], identity.first_size) ||
                              !read_limit(v[6], v[7], identity.second_size))) {
        return std::nullopt;
    }
    if (*wavelength_type != 255 && (!read_limit(v[9], v[10], identity.first_wavelength) ||
                                    !read_limit(v[11], v[12], identity.second_wavelength))) {
        return std::nullopt;
    }
    return identity;
}

}  // namespace kiv
