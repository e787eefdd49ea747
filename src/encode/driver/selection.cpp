/*
 * Decides which published bundles a build encodes, based on what the first input holds, and which
 * variables the frames read, publish, or read only for derivations. select_bundles filters the
 * spec's bundle lists by whether their inputs are readable. choose_variables then rebuilds
 * in_play, plane_ids and dropped from the chosen bundles. select_part repeats that rebuild for a
 * subset of bundles while keeping the full selection's anchor first. report_order fixes the bundle
 * order that select_part checks against and that written_names expands into file names.
 */
#include "encode/driver/selection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "encode/catalog/variables.hpp"
#include "encode/driver/derive.hpp"
#include "encode/driver/ladder.hpp"
#include "encode/output/atomic_file.hpp"
#include "encode/output/log.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

template <typename List>
bool contains(const List& list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}

// Keeps first-seen order and skips ids already present, so a variable read by several bundles
// appears once, at its first reader's position.
void append_unique(std::vector<std::string>& list, std::span<const std::string> ids) {
    for (const std::string& id : ids)
        if (!contains(list, id)) list.push_back(id);
}

// True for an empty `ids`, so a bundle that reads nothing is never left out.
bool has_all(const Frame& inventory, std::span<const std::string> ids) {
    return std::ranges::all_of(ids, [&](const std::string& id) { return frame_of(inventory, id); });
}

// A bundle left out because the first input lacks some of what it reads.
struct LeftOut {
    std::string bundle;
    std::vector<std::string> inputs;
    bool announced = true;  // volumes and composites are left out without a WARNING
};

// "wind100m lacks ugrd100m, vgrd100m; ptype lacks crain".
std::string lacking(std::span<const LeftOut> left_out, const Frame& inventory) {
    std::string text;
    // Only the inputs still missing from the inventory are named, not every input of the bundle.
    for (const LeftOut& out : left_out) {
        text += fmt::format("{}{} lacks ", text.empty() ? "" : "; ", out.bundle);
        std::string_view separator;
        for (const std::string& id : out.inputs) {
            if (frame_of(inventory, id)) continue;
            text += fmt::format("{}{}", separator, id);
            separator = ", ";
        }
    }
    return text;
}

// The variables the selection's bundles read (`in_play`, the anchor first),
// publish (`plane_ids`) and read without publishing (`dropped`).
void choose_variables(const SourceSpec& spec, Selection& selection) {
    // Both lists are cleared so they depend only on the bundles now in `selection`.
    selection.in_play.clear();
    selection.dropped.clear();
    // Derived scalars also sit in bundles.scalars, but their inputs are added by the
    // derived_scalars loop below rather than here.
    for (const std::string& bundle : selection.bundles.scalars)
        if (!derived_scalar_inputs(bundle))
            append_unique(selection.in_play, bundle_input_ids(spec.variables, bundle));
    for (const std::string& bundle : selection.bundles.vectors)
        append_unique(selection.in_play, vector_input_ids(bundle));
    for (const std::string& bundle : selection.derived_scalars)
        append_unique(selection.in_play, bundle_input_ids(spec.variables, bundle));
    for (const auto* group : {&selection.bundles.composites, &selection.bundles.volumes})
        for (const std::string& bundle : *group)
            append_unique(selection.in_play, bundle_input_ids(spec.variables, bundle));

    // A scalar bundle's own name is its plane id. Vectors, composites and volumes contribute their
    // variable ids instead.
    selection.plane_ids = selection.bundles.scalars;
    for (const auto* group :
         {&selection.bundles.vectors, &selection.bundles.composites, &selection.bundles.volumes})
        for (const std::string& bundle : *group)
            append_unique(selection.plane_ids, bundle_variable_ids(bundle));
    // A variable becomes dropped when some bundle reads it but no bundle publishes it.
    for (const std::string& id : selection.in_play)
        if (!contains(selection.plane_ids, id)) selection.dropped.push_back(id);

    // The key (analysis_absent, static) orders false before true, so ids present in the analysis
    // and not static come first: (false,false), (false,true), (true,false), (true,true). The
    // stable sort keeps the reader order within each class.
    std::ranges::stable_sort(selection.in_play, {}, [&](const std::string& id) {
        return std::pair(contains(spec.analysis_absent, id), is_static(id));
    });
}

}  // namespace

EncodeResult<Selection> select_bundles(const SourceSpec& spec,
                                       std::span<const std::string> published,
                                       const Frame& inventory, const fs::path& first_input,
                                       bool series) {
    Selection selection;
    std::vector<LeftOut> left_out;
    auto is_published = [&](std::string_view id) { return contains(published, id); };
    // Whether the first input holds every one of `inputs`; else the bundle is left out.
    auto readable = [&](std::string_view bundle, std::vector<std::string> inputs, bool announced) {
        if (has_all(inventory, inputs)) return true;
        left_out.push_back({std::string(bundle), std::move(inputs), announced});
        return false;
    };
    // Vectors and derived scalars that miss inputs are left out with a warning. Volumes and
    // composites are left out quietly.
    for (const std::string_view bundle : spec.vector_bundles)
        if (is_published(bundle) && readable(bundle, vector_input_ids(bundle), true))
            selection.bundles.vectors.emplace_back(bundle);
    for (const std::string_view bundle : spec.scalar_bundles)
        if (is_published(bundle) && derived_scalar_inputs(bundle) &&
            readable(bundle, bundle_input_ids(spec.variables, bundle), true))
            selection.derived_scalars.emplace_back(bundle);
    for (const std::string_view bundle : spec.volume_bundles)
        if (is_published(bundle) && readable(bundle, bundle_variable_ids(bundle), false))
            selection.bundles.volumes.emplace_back(bundle);
    // Composites are considered only for series builds, and only for bundles that
    // composite_components recognises.
    if (series) {
        for (const std::string_view bundle : spec.composite_bundles)
            if (is_published(bundle) && composite_components(bundle) &&
                readable(bundle, bundle_input_ids(spec.variables, bundle), false))
                selection.bundles.composites.emplace_back(bundle);
    }
    // Plain scalars are taken without an inventory check. A derived scalar is taken only if the
    // loop above kept it, and it takes its position from spec.scalar_bundles.
    for (const std::string_view bundle : spec.scalar_bundles) {
        if (!is_published(bundle)) continue;
        if (!derived_scalar_inputs(bundle) || contains(selection.derived_scalars, bundle))
            selection.bundles.scalars.emplace_back(bundle);
    }
    choose_variables(spec, selection);

    // This returns before any warning is logged. The message lists what was missing only when some
    // bundle was actually left out.
    if (selection.in_play.empty()) {
        if (left_out.empty()) return conversion_error("no {} bundle was selected", spec.dataset);
        return conversion_error("no selected {} bundle has its inputs in {}: {}", spec.dataset,
                                quoted(first_input), lacking(left_out, inventory));
    }
    for (const LeftOut& out : left_out) {
        if (!out.announced) continue;
        log_warning("bundle-left-out", {{"bundle", out.bundle}},
                    "building without the {} bundle, {} are not all in {}", out.bundle,
                    fmt::join(out.inputs, ", "), quoted(first_input));
    }
    // The anchor cannot be a variable absent from the analysis or a static one, so such a
    // selection fails here rather than being built.
    const std::string& anchor = selection.anchor();
    if (contains(spec.analysis_absent, anchor) || is_static(anchor))
        return conversion_error(
            "a {} build needs at least one variable present in every file, including the "
            "analysis; {} is not enough",
            spec.dataset, anchor);
    return selection;
}

EncodeResult<Selection> select_part(const SourceSpec& spec, const Selection& selection,
                                    std::span<const std::string> subset) {
    // Every bundle in the subset must already be selected; one unknown name fails the whole part.
    const std::vector<std::string> selected = report_order(selection.bundles);
    for (const std::string& bundle : subset)
        if (!contains(selected, bundle))
            return conversion_error("the {} bundle is not selected in this build", bundle);
    Selection part;
    // Iterates the full selection rather than the subset, so the part keeps the selection's order
    // and gains no duplicates from a repeated subset name.
    auto keep = [&](const std::vector<std::string>& all, std::vector<std::string>& kept) {
        for (const std::string& bundle : all)
            if (contains(subset, bundle)) kept.push_back(bundle);
    };
    keep(selection.bundles.scalars, part.bundles.scalars);
    keep(selection.bundles.vectors, part.bundles.vectors);
    keep(selection.bundles.composites, part.bundles.composites);
    keep(selection.bundles.volumes, part.bundles.volumes);
    keep(selection.derived_scalars, part.derived_scalars);
    choose_variables(spec, part);

    // The part always leads with the full selection's anchor, even when none of its bundles reads
    // it.
    const std::string& anchor = selection.anchor();
    std::erase(part.in_play, anchor);
    part.in_play.insert(part.in_play.begin(), anchor);
    // An anchor the part neither publishes nor drops is added to dropped, so it is read but not
    // quantized. For example, an empty subset yields in_play = dropped = [anchor].
    if (!contains(part.plane_ids, anchor) && !contains(part.dropped, anchor))
        part.dropped.push_back(anchor);
    return part;
}

std::vector<std::string> report_order(const BundleSelection& bundles) {
    std::vector<std::string> order;
    for (const auto* group :
         {&bundles.scalars, &bundles.vectors, &bundles.composites, &bundles.volumes})
        order.insert(order.end(), group->begin(), group->end());
    return order;
}

std::vector<std::string> written_names(const BundleSelection& bundles, const SourceSpec& spec,
                                       bool variants) {
    // With variants on and two ladder factors that have tier names, there are three suffixes: "",
    // ".a" and ".b". That gives each bundle 3×2 + 2 = 8 names; without variants it gets 4.
    std::vector<std::string> suffixes = {""};
    if (variants)
        for (const std::uint64_t factor : spec.ladder)
            if (const auto tier = tier_name(factor)) suffixes.push_back(fmt::format(".{}", *tier));
    std::vector<std::string> names;
    for (const std::string& bundle : report_order(bundles)) {
        for (const std::string& suffix : suffixes) {
            names.push_back(fmt::format("{}{}.kiv", bundle, suffix));
            names.push_back(fmt::format("{}{}.zarr", bundle, suffix));
        }
        // The series and poster names are added once per bundle, with no tier suffix.
        names.push_back(fmt::format("{}.series.zarr", bundle));
        names.push_back(fmt::format("{}.poster.bin", bundle));
    }
    return names;
}

}  // namespace kiv
