#include "encode/catalog/codebooks.hpp"

#include <optional>
#include <variant>

#include "encode/catalog/variables.hpp"

namespace kiv {
namespace {

enum class Profile { quality, balanced, compact };

std::optional<Profile> parse_profile(std::string_view name) {
    if (name == "quality") return Profile::quality;
    if (name == "balanced") return Profile::balanced;
    if (name == "compact") return Profile::compact;
    return std::nullopt;
}

constexpr Log1pCodebook kWide{.maximum_code = 253, .overflow_code = 254, .nodata_code = 255};
constexpr Log1pCodebook kNarrow{.maximum_code = 125, .overflow_code = 126, .nodata_code = 127};

Codebook::Kind instantiate(const LinearRule& rule, Profile profile) {
    const LinearParameters& p = profile == Profile::quality    ? rule.quality
                                : profile == Profile::balanced ? rule.balanced
                                                               : rule.compact;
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

}  // namespace

EncodeResult<Codebook> codebook(std::string_view profile, std::string_view variable_id) {
    const VariableSpec* row = find_quantized_variable(variable_id);
    if (row == nullptr || !row->codebook)
        return conversion_error("no {} codebook for {}", profile, variable_id);
    const auto parsed = parse_profile(profile);
    if (!parsed) return conversion_error("unknown profile: {}", profile);
    const CodebookRule& rule = *row->codebook;
    return Codebook(
        rule.quantity.empty() ? row->id : rule.quantity,
        std::visit([&](const auto& kind) { return instantiate(kind, *parsed); }, rule.kind));
}

}  // namespace kiv
