/*
 * Turns a profile name and a variable id into a concrete codebook. `CodebookSet::resolve` parses
 * the profile once. `of` then finds the variable's registry rule and builds the linear or log1p
 * codebook that the profile selects. The free `codebook` looks up the rule before the profile, so
 * a missing codebook is reported ahead of an unknown profile.
 */
#include "encode/catalog/codebooks.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <variant>

#include "encode/catalog/variables.hpp"

namespace kiv {
namespace {

// By the order of Profile.
constexpr std::string_view kProfileNames[] = {"quality", "balanced", "compact"};

// The array index becomes the enum value, so `kProfileNames` must stay in `Profile` order; the
// match is exact and case-sensitive.
std::optional<Profile> parse_profile(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kProfileNames); ++i)
        if (kProfileNames[i] == name) return static_cast<Profile>(i);
    return std::nullopt;
}

// Wide codes use values up to 253, with 254 for overflow and 255 for nodata; narrow codes keep
// every value, including nodata, below 128.
constexpr Log1pCodebook kWide{.maximum_code = 253, .overflow_code = 254, .nodata_code = 255};
constexpr Log1pCodebook kNarrow{.maximum_code = 125, .overflow_code = 126, .nodata_code = 127};

Codebook::Kind instantiate(const LinearRule& rule, Profile profile) {
    const LinearParameters& p = profile == Profile::quality    ? rule.quality
                                : profile == Profile::balanced ? rule.balanced
                                                               : rule.compact;
    // Every linear codebook uses 255 as its nodata code, whatever the profile.
    return LinearCodebook{p.offset, p.maximum, p.scale, 255};
}

Codebook::Kind instantiate(const Log1pRule& rule, Profile profile) {
    const bool wide = profile == Profile::quality    ? rule.quality_wide
                      : profile == Profile::balanced ? rule.balanced_wide
                                                     : false;
    Log1pCodebook codes = wide ? kWide : kNarrow;
    codes.trace = rule.trace;
    codes.scale = rule.scale;
    codes.maximum = rule.maximum;
    return codes;
}

// Sets `row` even when it returns null, because a row may exist that names no codebook.
const CodebookRule* codebook_rule_of(std::string_view variable_id, const VariableSpec*& row) {
    row = find_quantized_variable(variable_id);
    return row != nullptr && row->codebook ? &*row->codebook : nullptr;
}

Codebook instantiate(const VariableSpec& row, const CodebookRule& rule, Profile profile) {
    return Codebook(
        rule.quantity.empty() ? row.id : rule.quantity,
        std::visit([&](const auto& kind) { return instantiate(kind, profile); }, rule.kind));
}

}  // namespace

EncodeResult<CodebookSet> CodebookSet::resolve(std::string_view profile) {
    const auto parsed = parse_profile(profile);
    if (!parsed) return conversion_error("unknown profile: {}", profile);
    return CodebookSet(*parsed);
}

std::string_view CodebookSet::profile() const {
    return kProfileNames[static_cast<std::size_t>(profile_)];
}

EncodeResult<Codebook> CodebookSet::of(std::string_view variable_id) const {
    const VariableSpec* row = nullptr;
    const CodebookRule* rule = codebook_rule_of(variable_id, row);
    if (rule == nullptr) return conversion_error("no {} codebook for {}", profile(), variable_id);
    return instantiate(*row, *rule, profile_);
}

EncodeResult<Codebook> codebook(std::string_view profile, std::string_view variable_id) {
    const VariableSpec* row = nullptr;
    if (codebook_rule_of(variable_id, row) == nullptr)
        return conversion_error("no {} codebook for {}", profile, variable_id);
    KIV_ASSIGN_OR_RETURN(const CodebookSet set, CodebookSet::resolve(profile));
    return set.of(variable_id);
}

}  // namespace kiv
