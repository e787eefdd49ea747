/*
 * Turns the source catalogue into the JSON its callers browse, and lists the variables one run's
 * file carries. catalogue_description walks every source through source_entry, which writes the
 * spec's fields and a bundle_entry for each published bundle. Each bundle entry lists its
 * published variables with their registry label, unit and quantity, and its inputs resolved
 * against the source's variables. file_inventory asks the reference inventory for the union of the
 * published bundles' inputs and returns the ids it finds.
 */
#include "encode/driver/catalogue.hpp"

#include <algorithm>

#include "encode/catalog/sources.hpp"
#include "encode/catalog/variables.hpp"
#include "encode/driver/bundles.hpp"
#include "encode/driver/derive.hpp"
#include "encode/driver/inputs.hpp"

namespace kiv {

namespace {

// Each element becomes one array entry, in the range's order.
template <typename Range>
json::Value value_list(const Range& values) {
    json::Array list;
    for (const auto& value : values) list.emplace_back(value);
    return list;
}

// Forecast segments as [until, step] pairs of hours.
json::Value segments(std::span<const ForecastSegment> schedule) {
    json::Array list;
    for (const ForecastSegment& segment : schedule)
        list.emplace_back(json::Array{json::Value(segment.until), json::Value(segment.step)});
    return list;
}

// The lists are tried vector, composite, then volume. A name in none of them, which includes every
// scalar bundle, is reported as "scalar".
std::string_view bundle_kind(const SourceSpec& spec, std::string_view bundle) {
    if (std::ranges::find(spec.vector_bundles, bundle) != spec.vector_bundles.end())
        return "vector";
    if (std::ranges::find(spec.composite_bundles, bundle) != spec.composite_bundles.end())
        return "composite";
    if (std::ranges::find(spec.volume_bundles, bundle) != spec.volume_bundles.end())
        return "volume";
    return "scalar";
}

// A variable as a reader names it; a derived id without a registry row keeps its id alone.
json::Value variable_entry(const std::string& id) {
    json::Value entry;
    entry["id"] = id;
    if (const auto spec = variable_spec(id)) {
        entry["label"] = (*spec)->label;
        entry["unit"] = (*spec)->unit;
        entry["quantity"] = quantity_name((*spec)->quantity);
    }
    return entry;
}

json::Value bundle_entry(const SourceSpec& spec, const std::string& bundle) {
    json::Value entry;
    entry["id"] = bundle;
    entry["kind"] = bundle_kind(spec, bundle);
    json::Array variables;
    for (const std::string& id : bundle_variable_ids(bundle))
        variables.push_back(variable_entry(id));
    entry["variables"] = std::move(variables);
    // Inputs are resolved against this source's variables, so "prate" on a source lacking it lists
    // the raw precipitation it is read from.
    entry["inputs"] = value_list(bundle_input_ids(spec.variables, bundle));
    return entry;
}

json::Value source_entry(const SourceSpec& spec) {
    json::Value entry;
    entry["id"] = spec.id;
    entry["dataset"] = spec.dataset;
    entry["product"] = spec.product;
    entry["observation"] = spec.observation;
    entry["netcdfSeries"] = spec.netcdf_series;
    json::Array families;
    for (const FamilySpec& family : spec.families) {
        json::Value described;
        described["name"] = family.name;
        // True when the family has its own grid, which is the same test that moves its variables
        // off the primary grid.
        described["ownGrid"] = family.grid.has_value();
        described["variables"] = value_list(family.variables);
        families.push_back(std::move(described));
    }
    entry["families"] = std::move(families);
    entry["analysisAbsent"] = value_list(spec.analysis_absent);
    entry["requiredBundles"] = value_list(spec.required_bundles);
    entry["firstHour"] = spec.first_hour;
    entry["schedule"] = segments(spec.schedule);
    entry["extendedCycles"] = value_list(spec.extended_cycles);
    entry["extendedSchedule"] = segments(spec.extended_schedule);
    json::Array bundles;
    for (const std::string& bundle : published_bundle_ids(spec))
        bundles.push_back(bundle_entry(spec, bundle));
    entry["bundles"] = std::move(bundles);
    return entry;
}

}  // namespace

json::Value catalogue_description() {
    json::Array sources;
    for (const SourceSpec& spec : source_catalogue()) sources.push_back(source_entry(spec));
    return sources;
}

EncodeResult<std::vector<std::string>> file_inventory(const std::filesystem::path& path,
                                                      std::string_view model) {
    // An unknown model fails here, before any file is read.
    KIV_ASSIGN_OR_RETURN(const SourceSpec* spec, encode_result(source_spec(model)));
    std::vector<std::string> wanted;
    // Each input id is added once, in first-appearance order across the published bundles, before
    // the reference inventory is asked for them.
    for (const std::string& bundle : published_bundle_ids(*spec))
        for (std::string& id : bundle_input_ids(spec->variables, bundle))
            if (std::ranges::find(wanted, id) == wanted.end()) wanted.push_back(std::move(id));
    KIV_ASSIGN_OR_RETURN(const Frame inventory, reference_inventory(path, *spec, wanted));
    std::vector<std::string> found;
    // Only the ids are returned, in the inventory's order.
    for (const FrameEntry& entry : inventory) found.push_back(entry.first);
    return found;
}

}  // namespace kiv
