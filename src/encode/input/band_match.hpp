#pragma once

// Which band of a GRIB2 file is a given catalogue variable. A band whose GRIB2
// identity GDAL's metadata renders is judged by that identity alone, with the header
// index's rule (grib_identity.hpp). The text rules serve the other bands: each
// requested id selects one rule, whose cheap element and short-name comparisons run
// before any pattern search or integer parsing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/variables.hpp"
#include "encode/errors.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/grib_identity.hpp"

namespace kiv {

// The texts the rules compare, derived once per band.
class BandTexts {
  public:
    explicit BandTexts(const BandInfo& band);

    const BandInfo& band() const { return *band_; }
    // The metadata value under `key`, empty when missing.
    std::string_view value(std::string_view key) const;

    const std::string& element() const { return element_; }        // GRIB_ELEMENT upper-cased
    const std::string& short_name() const { return short_name_; }  // GRIB_SHORT_NAME upper-cased
    // GRIB_SHORT_NAME, GRIB_COMMENT, GRIB_LEVEL and the description, space-joined;
    // the patterns run on it unchanged, the phrase tests on its lower-cased copy.
    const std::string& searchable() const { return searchable_; }
    const std::string& searchable_lower() const { return searchable_lower_; }
    // GRIB_COMMENT, GRIB_LEVEL and the description, space-joined.
    const std::string& description_text() const { return description_text_; }
    const std::string& description_lower() const { return description_lower_; }

    // GRIB_PDS_TEMPLATE_ASSEMBLED_VALUES as integers; nothing when any piece is not
    // a signed 64-bit integer. Parsed on first use.
    const std::optional<std::vector<std::int64_t>>& assembled_values() const;
    // The integer before the first "(" of GRIB_DISCIPLINE (or all of it).
    std::optional<std::int64_t> discipline() const;
    // The field's GRIB2 identity, from the discipline and the assembled values of a
    // product definition template the header index reads too (4.0, 4.1, 4.2, 4.8, 4.11,
    // 4.12, 4.48); nothing for any other band. Read on first use.
    const std::optional<GribFieldIdentity>& identity() const;

  private:
    const BandInfo* band_;
    std::string element_, short_name_;
    std::string searchable_, searchable_lower_;
    std::string description_text_, description_lower_;
    mutable bool values_parsed_ = false;
    mutable std::optional<std::vector<std::int64_t>> values_;
    mutable bool identity_read_ = false;
    mutable std::optional<GribFieldIdentity> identity_;
};

// Whether an assembled template value is GRIB2's "missing" (all bits of a four-octet
// field set, which GDAL prints unsigned or as a sign-and-magnitude integer).
bool is_missing_value(std::int64_t value);

// The rule of one variable id, resolved once and applied to many bands.
class BandMatcher {
  public:
    // The rule of `id`, or "ptype is derived, not a GRIB record", "{} is derived, not a
    // GRIB record" (isobaric ids without a GRIB element), "unsupported variable: {}".
    // `overrides` name the statistical processing of the source's variables.
    static EncodeResult<BandMatcher> for_variable(
        std::string_view id, std::span<const StatisticalOverride> overrides = {});

    // Which identity of the variable the band carries; a band matched by a text rule
    // counts as carrying its own.
    IdentityMatch match(const BandTexts& band) const;
    bool matches(const BandTexts& band) const { return match(band) != IdentityMatch::none; }
    const VariableIdentity& variable() const { return variable_; }

    enum class Rule {
        precipitation_total,
        aerosol,
        surface_element,
        cloud_layer,
        atmosphere_column,
        orography,
        height,
        precipitation_rate,
        mean_sea_level,
        ordered_sequence,
        grib_code,
        radar_product,
        isobaric,
    };

  private:
    BandMatcher(Rule rule, std::string_view id, const VariableSpec* row,
                std::span<const StatisticalOverride> overrides)
        : rule_(rule), id_(id), row_(row), variable_(*row, overrides) {}

    bool text_rule_matches(const BandTexts& band) const;

    Rule rule_;
    std::string_view id_;
    const VariableSpec* row_;  // the registry row of the id
    VariableIdentity variable_;
    std::string element_;      // the row's element, upper-cased
    std::uint32_t level_ = 0;  // isobaric level (hPa) or height (metres)
};

// Whether `band` is variable `id`; errors as BandMatcher::for_variable.
EncodeResult<bool> band_matches(std::string_view id, const BandInfo& band);

// Element `element` on pressure level `level` hPa: short name "{P}-ISBL" with P in Pa
// (GDAL's name of the level; in hPa it names another level, "1000-ISBL" being 10 hPa),
// or the level written in hPa, mb or Pa in the description text.
bool is_isobaric_record(const BandTexts& band, std::string_view element, std::uint32_t level);
// A radar product (discipline 209) of element `expected_element` with the identity of
// the row's first discipline-209 alternate, or of the row itself.
bool is_mrms_record(const BandTexts& band, const VariableSpec& row,
                    std::string_view expected_element);
// An ordered-sequence field (swell partitions) of the row's element and identity.
bool is_ordered_sequence_record(const BandTexts& band, const VariableSpec& row);
// The aerosol identity of a product definition template 4.48, from its assembled values
// (at least 13); nothing when a part does not fit its field.
std::optional<AerosolIdentity> assembled_aerosol(std::span<const std::int64_t> values);

}  // namespace kiv
