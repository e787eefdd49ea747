#pragma once

// The numeric identity of a GRIB2 field and the one rule that decides which
// variable it is. The header index reads the identity from the product definition
// section and the GDAL inspection from GDAL's rendering of the same octets, so
// both inspections choose the same field for a variable, and explain a refusal
// alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/catalog/variables.hpp"

namespace kiv {

// What a field is: parameter, fixed surfaces, statistical processing and aerosol.
struct GribFieldIdentity {
    std::uint8_t discipline = 0;
    std::uint8_t category = 0;
    std::uint8_t number = 0;
    std::uint8_t surface_type = 0;          // type of the first fixed surface
    std::optional<double> surface_value{};  // absent when coded as missing
    // A field between two surfaces has a second one; type 255 means it has none.
    std::uint8_t second_surface_type = 255;
    std::optional<double> second_surface_value{};
    std::optional<std::uint8_t> statistical{};  // type of statistical processing (4.8, 4.11, 4.12)
    std::optional<AerosolIdentity> aerosol{};   // template 4.48 only

    friend bool operator==(const GribFieldIdentity&, const GribFieldIdentity&) = default;
};

// A fixed surface's value, scaled value / 10^scale factor; nothing when the scale factor
// does not fit its octet or the value is not finite. Dividing by the exact power of ten
// keeps 0.1 and 0.4 equal to the literals of the registry.
std::optional<double> fixed_surface_value(std::int64_t scale, std::int64_t scaled);

// Which of a variable's identities a field carries.
enum class IdentityMatch : std::uint8_t { none, own, alternate };

struct FieldMatch {
    IdentityMatch kind = IdentityMatch::none;
    std::string_view unit{};  // the unit that identity gives the field's values
};

// A variable as one source's files carry it: the identities of its registry row, with
// the statistical processing the source names for it (a source that averages a
// variable over its output interval carries no instantaneous field of it).
class VariableIdentity {
  public:
    explicit VariableIdentity(const VariableSpec& row,
                              std::span<const StatisticalOverride> overrides = {});

    const VariableSpec& row() const { return *row_; }

    // The row's own identity (or one of its extra parameter codes) gives the row's
    // source unit; otherwise, for a field without an aerosol identity, the first
    // matching alternate gives its unit (the row's when empty). A field matches an
    // identity when parameter, surfaces, statistical processing and aerosol agree.
    FieldMatch match(const GribFieldIdentity& field) const;

    // Whether `field` is a statistically processed field that would be the variable
    // but for its processing.
    bool matches_but_statistics(const GribFieldIdentity& field) const;

  private:
    FieldMatch match(const GribFieldIdentity& field, bool any_statistics) const;

    const VariableSpec* row_;
    std::optional<std::uint8_t> own_statistics_;    // of the row's own identity
    std::optional<std::uint8_t> named_statistics_;  // the source's, for alternates naming none
};

// The fields that are one variable, offered in file order: fields of its own identity
// displace fields of its alternates.
class FieldChoice {
  public:
    void offer(std::size_t field, IdentityMatch match);
    std::span<const std::size_t> chosen() const { return chosen_; }

  private:
    IdentityMatch kind_ = IdentityMatch::none;
    std::vector<std::size_t> chosen_;
};

// "expected exactly one {} band for {} in {}, found {}" (the row's element, the id, the
// shown path, the count), followed by `detail` after ": " when there is one.
std::string band_count_message(const VariableSpec& row, std::string_view id,
                               std::string_view shown_path, std::size_t count,
                               std::string_view detail = {});

// The detail of a variable found nowhere but in statistically processed fields, given as
// (band, statistical processing): "only an average of PRATE is present (band 7)".
std::string only_statistics_detail(const VariableSpec& row,
                                   std::span<const std::pair<std::uint64_t, std::uint8_t>> fields);

// The detail of a variable found more than once: the fields' descriptions joined with
// ", " and a last " and ".
std::string matched_fields_detail(std::span<const std::string> fields);

}  // namespace kiv
