#pragma once

// How a variable's codebook follows from the quantization profile. Every registry row
// (variables.hpp) that is ever quantized names one rule; `codebook` (codebooks.hpp) turns
// the rule and a profile into the codebook itself.

#include <string_view>
#include <variant>

namespace kiv {

struct LinearParameters {
    double offset = 0;
    double maximum = 0;
    double scale = 1;
};

// A linear codebook in each profile.
struct LinearRule {
    LinearParameters quality;
    LinearParameters balanced;
    LinearParameters compact;
};

// Log1p codes: "compact" always uses narrow codes, the other two profiles say which.
struct Log1pRule {
    double trace = 0;
    double scale = 1;
    double maximum = 0;
    bool quality_wide = true;
    bool balanced_wide = true;
};

struct CodebookRule {
    std::string_view quantity;  // the label error messages name; empty means the variable id
    std::variant<LinearRule, Log1pRule> kind;
};

namespace codebook_rule {

// The fine profiles share one step; compact doubles it, typically.
constexpr LinearRule linear(double offset, double maximum, double fine, double compact) {
    return {{offset, maximum, fine}, {offset, maximum, fine}, {offset, maximum, compact}};
}

// "balanced" takes the compact step while keeping the full range.
constexpr LinearRule linear_balanced_coarse(double offset, double maximum, double quality,
                                            double coarse) {
    return {{offset, maximum, quality}, {offset, maximum, coarse}, {offset, maximum, coarse}};
}

constexpr LinearRule linear_split(LinearParameters fine, LinearParameters compact) {
    return {fine, fine, compact};
}

// 254 steps above offset in every profile; compact codes every second step.
constexpr LinearRule base_step(double offset, double step) {
    return linear(offset, offset + 254 * step, step, 2 * step);
}

}  // namespace codebook_rule
}  // namespace kiv
