#pragma once

// How closely a build's codes keep its values, plane id by plane id, and the
// check that refuses a build whose linear codes stray beyond half a step.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "encode/catalog/codebooks.hpp"
#include "encode/driver/quantize_file.hpp"
#include "encode/errors.hpp"

namespace kiv {

// Every frame's statistics of one plane id taken together.
struct PlaneAccuracy {
    double max_abs_error = 0;
    std::uint64_t clamped = 0;
    std::uint64_t overflow = 0;

    friend bool operator==(const PlaneAccuracy&, const PlaneAccuracy&) = default;
};

using Accuracy = std::map<std::string, PlaneAccuracy, std::less<>>;

// Adds one frame's statistics of a plane.
void add_stats(Accuracy& accuracy, const PlaneStats& stats);

// The accuracy of `id`, zero when no plane of it was quantized.
PlaneAccuracy accuracy_of(const Accuracy& accuracy, std::string_view id);

// Every linear codebook's planes within half a step (plus a hair), by
// ascending id: "{} quantization error exceeds half a step". Log-type
// codebooks are not checked.
EncodeResult<void> check_accuracy(const CodebookSet& codebooks,
                                  std::span<const std::string> plane_ids, const Accuracy& accuracy);

}  // namespace kiv
