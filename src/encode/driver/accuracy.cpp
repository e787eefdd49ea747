/*
 * Accumulates each plane id's quantization statistics over all frames in a map keyed by plane id,
 * and reads them back with zeros for unseen ids. After every frame has been added,
 * `check_accuracy` tests every linear codebook's planes against half a quantization step.
 */
#include "encode/driver/accuracy.hpp"

#include <algorithm>
#include <variant>
#include <vector>

namespace kiv {

void add_stats(Accuracy& accuracy, const PlaneStats& stats) {
    // `operator[]` inserts a zeroed entry the first time an id is seen, so the first frame's
    // maximum is simply its own.
    PlaneAccuracy& plane = accuracy[stats.id];
    plane.max_abs_error = std::max(plane.max_abs_error, stats.max_abs_error);
    plane.clamped += stats.clamped;
    plane.overflow += stats.overflow;
}

PlaneAccuracy accuracy_of(const Accuracy& accuracy, std::string_view id) {
    const auto found = accuracy.find(id);
    return found != accuracy.end() ? found->second : PlaneAccuracy{};
}

EncodeResult<void> check_accuracy(const CodebookSet& codebooks,
                                  std::span<const std::string> plane_ids,
                                  const Accuracy& accuracy) {
    // Sorting a copy makes the reported failure the lowest failing id, whatever order `plane_ids`
    // came in.
    std::vector<std::string> checked(plane_ids.begin(), plane_ids.end());
    std::ranges::sort(checked);
    for (const std::string& id : checked) {
        // An id with no codebook in the set fails the whole check.
        KIV_ASSIGN_OR_RETURN(const Codebook book, codebooks.of(id));
        const auto* linear = std::get_if<LinearCodebook>(&book.kind());
        if (linear == nullptr) continue;
        // For example, a scale of 0.1 allows errors up to 0.05001. A plane with no statistics
        // reads as 0 and passes.
        if (accuracy_of(accuracy, id).max_abs_error > 0.5001 * linear->scale)
            return conversion_error("{} quantization error exceeds half a step", id);
    }
    return {};
}

}  // namespace kiv
