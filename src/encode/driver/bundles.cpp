/*
 * Answers the bundle questions a build asks of a source: which variables a bundle publishes and
 * which it reads, whether the source can publish it, which grid family it lies on, and at which
 * frame offsets each plane exists. bundle_input_ids falls back to bundle_variable_ids.
 * published_bundle_ids and analysis_optional_ids filter bundles through bundle_input_ids, and
 * every grid query resolves through family_of's scan of spec.families. No state is kept, so each
 * result depends only on the SourceSpec, the variable registry and the arguments.
 */
#include "encode/driver/bundles.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "encode/catalog/variables.hpp"
#include "encode/driver/derive.hpp"

namespace kiv {

namespace {

// The family whose files carry `id`, or none.
const FamilySpec* family_of(const SourceSpec& spec, std::string_view id) {
    // Scans families in source order and returns the first one listing the id, so an id listed by
    // two families resolves to the earlier one.
    for (const FamilySpec& family : spec.families)
        if (std::ranges::find(family.variables, id) != family.variables.end()) return &family;
    return nullptr;
}

bool contains(std::span<const std::string_view> list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}

// The registry ids matching `is_level` after `prefix`, lowest height first.
std::vector<std::string> level_ids(std::string_view prefix, bool (*is_level)(std::string_view)) {
    // Pairs of (height, id) sort by height and compare ids only on equal heights. Sorting the
    // numbers rather than the strings puts height 500 before 1000, where text order would not.
    std::vector<std::pair<std::uint32_t, std::string>> levels;
    for (const VariableSpec& variable : variable_registry()) {
        const std::string_view id = variable.id;
        if (!is_level(id)) continue;
        if (auto height = parse_level_digits(id.substr(prefix.size())))
            levels.emplace_back(*height, std::string(id));
    }
    std::ranges::sort(levels);
    std::vector<std::string> ids;
    ids.reserve(levels.size());
    for (auto& [height, id] : levels) ids.push_back(std::move(id));
    return ids;
}

}  // namespace

std::vector<std::string> bundle_variable_ids(std::string_view bundle) {
    // The checks run in this order, so a name recognised as a vector never reaches the composite
    // or level cases, and anything unrecognised publishes only itself.
    if (auto components = vector_components(bundle))
        return {std::move(components->first), std::move(components->second)};
    if (auto members = composite_components(bundle)) return std::move(*members);
    if (bundle == "cloud3d") return level_ids("clw", cloud_water_level);
    if (bundle == "refl3d") return level_ids("refl", reflectivity_level);
    return {std::string(bundle)};
}

std::vector<std::string> bundle_input_ids(std::span<const std::string_view> variables,
                                          std::string_view bundle) {
    // A derived scalar reads other variables than the one it publishes, so its inputs are checked
    // first; a vector reads whatever vector_input_ids names.
    if (auto inputs = derived_scalar_inputs(bundle)) return std::move(*inputs);
    if (vector_components(bundle)) return vector_input_ids(bundle);
    // When the source carries no "prate", the first precipitation source it does carry is read
    // instead. If it carries none of them, the bundle falls through and reads "prate" itself.
    if (bundle == "prate" && !contains(variables, bundle)) {
        for (const std::string_view raw : precipitation_sources())
            if (contains(variables, raw)) return {std::string(raw)};
    }
    return bundle_variable_ids(bundle);
}

std::vector<std::string> published_bundle_ids(const SourceSpec& spec) {
    std::vector<std::string> published(spec.scalar_bundles.begin(), spec.scalar_bundles.end());
    auto carried = [&](std::string_view bundle) {
        return std::ranges::all_of(
            bundle_input_ids(spec.variables, bundle),
            [&](const std::string& id) { return contains(spec.variables, id); });
    };
    for (const auto list : {spec.vector_bundles, spec.composite_bundles, spec.volume_bundles}) {
        for (const std::string_view bundle : list)
            if (carried(bundle)) published.emplace_back(bundle);
    }
    return published;
}

std::vector<std::string> analysis_optional_ids(const SourceSpec& spec,
                                               std::span<const std::string> scalar_bundles) {
    std::vector<std::string> optional;
    const bool derived_rate =
        spec.precipitation_from_accumulation || spec.precipitation_from_average;
    for (const std::string& bundle : scalar_bundles) {
        // A bundle is optional when any of its inputs is missing at hour 0, and "prate" is also
        // optional whenever the source derives it from an accumulation or an average.
        const bool absent = std::ranges::any_of(
            bundle_input_ids(spec.variables, bundle),
            [&](const std::string& id) { return contains(spec.analysis_absent, id); });
        if ((bundle == "prate" && derived_rate) || absent) optional.push_back(bundle);
    }
    return optional;
}

std::optional<std::string_view> variable_file_family(const SourceSpec& spec, std::string_view id) {
    const FamilySpec* family = family_of(spec, id);
    return family ? std::optional(family->name) : std::nullopt;
}

std::optional<std::string_view> variable_grid_family(const SourceSpec& spec, std::string_view id) {
    const FamilySpec* family = family_of(spec, id);
    return family && family->grid ? std::optional(family->name) : std::nullopt;
}

EncodeResult<std::optional<std::string_view>> bundle_grid_family(const SourceSpec& spec,
                                                                 std::string_view bundle) {
    const std::vector<std::string> inputs = bundle_input_ids(spec.variables, bundle);
    const std::optional<std::string_view> family = variable_grid_family(spec, inputs.front());
    // Every input's family is compared with the first input's, so the first differing input names
    // the error; a missing family is reported as "the primary file".
    for (const std::string& id : inputs) {
        const auto other = variable_grid_family(spec, id);
        if (other != family)
            return conversion_error(
                "the {} bundle of {} reads {}: every variable of a bundle must be on one grid",
                bundle, spec.dataset, other ? *other : std::string_view("the primary file"));
    }
    return family;
}

EncodeResult<std::optional<std::string_view>> plane_grid_family(const SourceSpec& spec,
                                                                std::string_view id) {
    // The first bundle publishing the id decides, searching the scalar, vector, composite and
    // volume lists in that order. That bundle's whole single-grid check runs, so a mixed-grid
    // bundle fails here too.
    for (const auto list :
         {spec.scalar_bundles, spec.vector_bundles, spec.composite_bundles, spec.volume_bundles}) {
        for (const std::string_view bundle : list) {
            const std::vector<std::string> ids = bundle_variable_ids(bundle);
            if (std::ranges::find(ids, id) != ids.end()) return bundle_grid_family(spec, bundle);
        }
    }
    return variable_grid_family(spec, id);
}

VariableHours plane_hours(std::span<const std::string> plane_ids,
                          std::span<const std::int64_t> offsets,
                          std::span<const std::string> analysis_optional) {
    VariableHours hours;
    for (const std::string& id : plane_ids) {
        std::span<const std::int64_t> own = offsets;
        // A static id keeps only its first offset, or none when there are no offsets. This case is
        // tested before analysis-optional, so a static id that is also optional keeps its first
        // offset even when it is 0.
        if (is_static(id)) {
            own = own.first(std::min<std::size_t>(own.size(), 1));
        } else if (std::ranges::find(analysis_optional, id) != analysis_optional.end() &&
                   own.size() >= 2 && own.front() == 0) {
            // A leading 0 is dropped only when there are at least two offsets: {0, 3, 6} becomes
            // {3, 6}, a lone {0} stays so the plane keeps one frame, and {3, 6} is untouched.
            own = own.subspan(1);
        }
        hours.insert_or_assign(id, std::vector<std::int64_t>(own.begin(), own.end()));
    }
    return hours;
}

}  // namespace kiv
