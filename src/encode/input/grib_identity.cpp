/*
 * Decides whether a GRIB field's identity is the one a variable row describes, and words the
 * messages given when a variable does not find exactly one band. A VariableIdentity settles the
 * statistical processing it wants once, at construction. Its match tries the row's own codes
 * before the row's alternate encodings. FieldChoice collects the fields offered so that own
 * matches displace alternates, and the remaining functions only build text from what the caller
 * found.
 */
#include "encode/input/grib_identity.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

namespace kiv {
namespace {

bool same_code(const GribFieldIdentity& field, std::uint8_t discipline, std::uint8_t category,
               std::uint8_t number) {
    return field.discipline == discipline && field.category == category && field.number == number;
}

bool has_own_code(const VariableSpec& row, const GribFieldIdentity& field) {
    const GribIdentity& identity = row.identity;
    return same_code(field, identity.discipline, identity.parameter_category,
                     identity.parameter_number) ||
           std::ranges::any_of(row.extra_codes, [&](const ParameterCode& extra) {
               return same_code(field, extra.discipline, extra.category, extra.number);
           });
}

// An identity without a surface value names a kind of surface, and takes a field that
// reaches from it to another (a cloud cover from the ground to the top of the
// atmosphere). One with a value names a level: it takes a field on that level alone,
// or, for a layer, the field between its top and its bottom, never a layer that merely
// starts there (500-300 hPa is not 500 hPa; 0-2 m is not the soil's first layer).
bool on_surfaces(const GribIdentity& identity, const GribFieldIdentity& field) {
    // A second surface type of 255 counts as no second surface. A layer needs layer_bottom set and
    // a second surface of the same type, so a field from level 500 to level 300 matches only an
    // identity with value 500 and layer_bottom 300.
    if (field.surface_type != identity.surface_type) return false;
    if (!identity.surface_value) return true;
    if (field.surface_value != identity.surface_value) return false;
    if (field.second_surface_type == 255) return true;
    return identity.layer_bottom && field.second_surface_type == identity.surface_type &&
           field.second_surface_value == identity.layer_bottom;
}

std::optional<std::uint8_t> override_of(std::string_view id,
                                        std::span<const StatisticalOverride> overrides) {
    // The first override naming this id wins, and later duplicates are ignored.
    const auto found = std::ranges::find(overrides, id, &StatisticalOverride::variable);
    if (found == overrides.end()) return std::nullopt;
    return found->code;
}

// GRIB2 code table 4.10, as the message names it.
std::string statistic_name(std::uint8_t code) {
    switch (code) {
        case 0:
            return "an average";
        case 1:
            return "an accumulation";
        case 2:
            return "a maximum";
        case 3:
            return "a minimum";
        default:
            return fmt::format("a statistic of type {}", code);
    }
}

}  // namespace

// The value is scaled × 10^-scale. For a positive scale it divides by the exact power instead of
// multiplying by an inexact 10^-scale, so it rounds once: scale 2 with 85000 gives exactly 850. A
// result beyond double range is refused.
std::optional<double> fixed_surface_value(std::int64_t scale, std::int64_t scaled) {
    // A scale factor is one signed octet; GDAL's text may claim anything.
    if (scale < -127 || scale > 127) return std::nullopt;
    const double power = std::pow(10.0, static_cast<double>(std::abs(scale)));  // exact to 10^22
    const auto value = static_cast<double>(scaled);
    const double result = scale >= 0 ? value / power : value * power;
    if (!std::isfinite(result)) return std::nullopt;
    return result;
}

// Keeps a pointer to `row`, which must outlive this object. An override replaces the row's own
// statistic, and it is also the statistic an alternate without one of its own requires.
VariableIdentity::VariableIdentity(const VariableSpec& row,
                                   std::span<const StatisticalOverride> overrides)
    : row_(&row), named_statistics_(override_of(row.id, overrides)) {
    own_statistics_ = named_statistics_ ? named_statistics_ : row.identity.statistical_processing;
}

FieldMatch VariableIdentity::match(const GribFieldIdentity& field) const {
    return match(field, false);
}

// True for a statistical field that fails the strict match yet matches once statistics are
// ignored, which is the case of a variable present only as some statistic.
bool VariableIdentity::matches_but_statistics(const GribFieldIdentity& field) const {
    return field.statistical && match(field, false).kind == IdentityMatch::none &&
           match(field, true).kind != IdentityMatch::none;
}

FieldMatch VariableIdentity::match(const GribFieldIdentity& field, bool any_statistics) const {
    const VariableSpec& row = *row_;
    const auto statistics_agree = [&](std::optional<std::uint8_t> wanted) {
        return any_statistics || field.statistical == wanted;
    };
    // An own match also needs the aerosol flag to agree both ways. An aerosol field that misses it
    // is refused outright, with no alternate tried.
    if (has_own_code(row, field) && on_surfaces(row.identity, field) &&
        statistics_agree(own_statistics_) && row.aerosol == field.aerosol) {
        return {IdentityMatch::own, row.source_unit};
    }
    if (field.aerosol) return {};
    // Alternates are tried in row order and the first that fits wins. Its unit falls back to the
    // row's when empty, and its statistic falls back to the named override, not to the row's own.
    for (const AlternateEncoding& alternate : row.alternates) {
        const GribIdentity& other = alternate.identity;
        if (same_code(field, other.discipline, other.parameter_category, other.parameter_number) &&
            on_surfaces(other, field) &&
            statistics_agree(other.statistical_processing ? other.statistical_processing
                                                          : named_statistics_)) {
            return {IdentityMatch::alternate,
                    alternate.source_unit.empty() ? row.source_unit : alternate.source_unit};
        }
    }
    return {};
}

// An own match empties any alternates gathered so far and shuts later ones out, while matches of
// the same kind accumulate. Offers of alternate, own, alternate end with the own field alone.
void FieldChoice::offer(std::size_t field, IdentityMatch match) {
    if (match == IdentityMatch::none) return;
    if (match == IdentityMatch::alternate && kind_ == IdentityMatch::own) return;
    if (match == IdentityMatch::own && kind_ == IdentityMatch::alternate) chosen_.clear();
    kind_ = match;
    chosen_.push_back(field);
}

std::string band_count_message(const VariableSpec& row, std::string_view id,
                               std::string_view shown_path, std::size_t count,
                               std::string_view detail) {
    std::string message = fmt::format("expected exactly one {} band for {} in {}, found {}",
                                      row.element, id, shown_path, count);
    if (!detail.empty()) fmt::format_to(std::back_inserter(message), ": {}", detail);
    return message;
}

std::string only_statistics_detail(const VariableSpec& row,
                                   std::span<const std::pair<std::uint64_t, std::uint8_t>> fields) {
    // Names each statistic once, in first-seen order, and lists every band. Fields (3, 1) and (5,
    // 1) give "only an accumulation of X is present (bands 3, 5)", where X is the element or, when
    // that is empty, the id.
    if (fields.empty()) return {};
    std::vector<std::string> kinds;
    std::vector<std::uint64_t> bands;
    for (const auto& [band, code] : fields) {
        std::string kind = statistic_name(code);
        if (std::ranges::find(kinds, kind) == kinds.end()) kinds.push_back(std::move(kind));
        bands.push_back(band);
    }
    return fmt::format("only {} of {} is present ({} {})", fmt::join(kinds, " or "),
                       row.element.empty() ? row.id : row.element,
                       bands.size() == 1 ? "band" : "bands", fmt::join(bands, ", "));
}

std::string matched_fields_detail(std::span<const std::string> fields) {
    // Joins as "a, b and c". A single entry is returned as it is, and none gives an empty string.
    if (fields.size() < 2) return fields.empty() ? std::string() : fields.front();
    return fmt::format("{} and {}", fmt::join(fields.first(fields.size() - 1), ", "),
                       fields.back());
}

}  // namespace kiv
