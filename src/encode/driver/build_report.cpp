/*
 * Handles a build's typed report in three ways. It turns part reports into JSON and back, so a
 * part made in another process can be sent over. It merges parts into one report that must agree
 * on the run's facts. It renders the final build report with byte totals and accuracy figures.
 * `part_json` and `part_from_json` use the same keys, so a part written by one can be read by the
 * other. `merge_report` adopts the first part's run facts, and `report_json` reads the merged
 * result.
 */
#include "encode/driver/build_report.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "encode/output/compress.hpp"

namespace kiv {
namespace {

// A full-resolution entry's bytes: its container's, else its store's.
std::uint64_t byte_length(const json::Value& entry) {
    // Prefers a top-level unsigned `byteLength`, then `zarr.byteLength`, and otherwise counts 0.
    // An entry written without a container therefore counts its store's bytes.
    const json::Value* length = entry.find("byteLength");
    if (length == nullptr || !length->is_number_unsigned()) {
        const json::Value* store = entry.find("zarr");
        length = store ? store->find("byteLength") : nullptr;
    }
    return length != nullptr && length->is_number_unsigned() ? length->as_uint64() : 0;
}

// Ids with no statistics contribute 0 through `accuracy_of`, and an empty list gives 0.
double largest_error(const Accuracy& accuracy, std::initializer_list<std::string_view> ids) {
    double largest = 0;
    for (const std::string_view id : ids)
        largest = std::max(largest, accuracy_of(accuracy, id).max_abs_error);
    return largest;
}

// `field` is a pointer to a member, so one function can sum either `clamped` or `overflow` over
// the listed ids.
std::uint64_t total(const Accuracy& accuracy, std::initializer_list<std::string_view> ids,
                    std::uint64_t PlaneAccuracy::* field) {
    std::uint64_t sum = 0;
    for (const std::string_view id : ids) sum += accuracy_of(accuracy, id).*field;
    return sum;
}

// The member `key` of `json` when it is of the kind `is` asks for.
EncodeResult<const json::Value*> member_of(const json::Value& json, std::string_view key,
                                           bool (json::Value::*is)() const noexcept) {
    // A missing member and a member of the wrong kind fail with the same message, naming the key.
    const json::Value* value = json.find(key);
    if (value == nullptr || !(value->*is)())
        return conversion_error("not a build report part: {}", key);
    return value;
}

}  // namespace

json::Value part_json(const BuildReport& part) {
    json::Value json = json::Value::object();
    json["grid"] = part.grid;
    // The run time is stored as whole seconds since the epoch, and `part_from_json` reads it back
    // the same way.
    json["runTime"] = part.run_time.time_since_epoch().count();
    json["forecastHours"] = part.forecast_hours;
    json::Value order = json::Value::array();
    for (const std::string& bundle : part.order) order.push_back(bundle);
    json["order"] = std::move(order);
    json::Value bundles = json::Value::object();
    for (const auto& [bundle, made] : part.bundles) {
        json::Value entry = json::Value::object();
        entry["entry"] = made.entry;
        json::Value variants = json::Value::array();
        for (const json::Value& variant : made.variants) variants.push_back(variant);
        entry["variants"] = std::move(variants);
        // A missing poster is written as null. On reading, anything that is not an object counts
        // as no poster.
        entry["poster"] = made.poster ? *made.poster : json::Value();
        entry["grid"] = made.grid;
        bundles[bundle] = std::move(entry);
    }
    json["bundles"] = std::move(bundles);
    json::Value accuracy = json::Value::object();
    for (const auto& [id, plane] : part.accuracy) {
        json::Value entry = json::Value::object();
        entry["maxAbsError"] = plane.max_abs_error;
        entry["clamped"] = plane.clamped;
        entry["overflow"] = plane.overflow;
        accuracy[id] = std::move(entry);
    }
    json["accuracy"] = std::move(accuracy);
    return json;
}

EncodeResult<BuildReport> part_from_json(const json::Value& json) {
    using V = json::Value;
    // A top-level value that is not an object is refused before any member is read, so the member
    // checks below can assume an object.
    if (!json.is_object()) return conversion_error("not a build report part: not an object");
    BuildReport part;
    KIV_ASSIGN_OR_RETURN(const V* grid, member_of(json, "grid", &V::is_object));
    KIV_ASSIGN_OR_RETURN(const V* run_time, member_of(json, "runTime", &V::is_number_integer));
    KIV_ASSIGN_OR_RETURN(const V* hours, member_of(json, "forecastHours", &V::is_number_integer));
    KIV_ASSIGN_OR_RETURN(const V* order, member_of(json, "order", &V::is_array));
    KIV_ASSIGN_OR_RETURN(const V* bundles, member_of(json, "bundles", &V::is_object));
    KIV_ASSIGN_OR_RETURN(const V* accuracy, member_of(json, "accuracy", &V::is_object));
    part.grid = *grid;
    part.run_time = std::chrono::sys_seconds(std::chrono::seconds(run_time->as_int64()));
    part.forecast_hours = hours->as_int64();
    for (const V& bundle : order->elements()) {
        // One non-string element refuses the whole part, not just that entry.
        if (!bundle.is_string()) return conversion_error("not a build report part: order");
        part.order.push_back(bundle.as_string());
    }
    for (const auto& [bundle, made] : bundles->members()) {
        KIV_ASSIGN_OR_RETURN(const V* entry, member_of(made, "entry", &V::is_object));
        KIV_ASSIGN_OR_RETURN(const V* variants, member_of(made, "variants", &V::is_array));
        KIV_ASSIGN_OR_RETURN(const V* bundle_grid, member_of(made, "grid", &V::is_object));
        const V* poster = made.find("poster");
        // The variants are copied in array order, so the ladder order that `part_json` wrote is
        // kept.
        BundleReport files{.entry = *entry,
                           .variants = {variants->elements().begin(), variants->elements().end()},
                           .poster = {},
                           .grid = *bundle_grid};
        if (poster != nullptr && poster->is_object()) files.poster = *poster;
        part.bundles.emplace(bundle, std::move(files));
    }
    for (const auto& [id, plane] : accuracy->members()) {
        // `is_number` also accepts an integer, so an error written as a whole number such as 0
        // still reads back.
        KIV_ASSIGN_OR_RETURN(const V* error, member_of(plane, "maxAbsError", &V::is_number));
        KIV_ASSIGN_OR_RETURN(const V* clamped, member_of(plane, "clamped", &V::is_number_unsigned));
        KIV_ASSIGN_OR_RETURN(const V* overflow,
                             member_of(plane, "overflow", &V::is_number_unsigned));
        part.accuracy.emplace(
            id, PlaneAccuracy{error->as_double(), clamped->as_uint64(), overflow->as_uint64()});
    }
    return part;
}

EncodeResult<void> merge_report(BuildReport& report, BuildReport part) {
    // An empty order marks a report that has no part yet, so the first part's run facts are
    // adopted as they are.
    if (report.order.empty()) {
        report.grid = std::move(part.grid);
        report.run_time = part.run_time;
        report.forecast_hours = part.forecast_hours;
        report.order = std::move(part.order);
    } else if (part.grid != report.grid || part.run_time != report.run_time ||
               part.forecast_hours != report.forecast_hours || part.order != report.order) {
        return conversion_error("the parts of a build disagree on its run");
    }
    // `emplace` returns false when the id already exists, and that bundle fails the merge. Bundles
    // moved in before it stay in `report`.
    for (auto& [bundle, made] : part.bundles)
        if (!report.bundles.emplace(bundle, std::move(made)).second)
            return conversion_error("the {} bundle was made by two parts of a build", bundle);
    // A plane quantized by two parts is the same plane: either part's accuracy is it.
    for (auto& [id, accuracy] : part.accuracy) report.accuracy.emplace(id, accuracy);
    return {};
}

json::Value report_json(const BuildPlan& plan, const BuildReport& report) {
    json::Value bundles = json::Value::array();
    std::uint64_t bytes = 0;
    // Only bundles in `order` that some part made are listed and counted in `byteLength`. Selected
    // bundles with no entry are skipped.
    for (const std::string& bundle : report.order) {
        const auto made = report.bundles.find(bundle);
        if (made == report.bundles.end()) continue;
        bytes += byte_length(made->second.entry);
        bundles.push_back(made->second.entry);
    }
    json::Value variants = json::Value::array();
    json::Value posters = json::Value::array();
    // Variants and posters follow the map's ascending bundle id order, not report order.
    for (const auto& [bundle, made] : report.bundles) {
        for (const json::Value& variant : made.variants) variants.push_back(variant);
        if (made.poster) posters.push_back(*made.poster);
    }

    json::Value json = json::Value::object();
    json["outputDir"] = plan.output_dir.string();
    json["model"] = plan.spec.dataset;
    json["grid"] = report.grid;
    json["profile"] = plan.codebooks.profile();
    json["zstdLevel"] = plan.options.zstd_level;
    json["zstdVersion"] = zstd_version();
    json["bundles"] = std::move(bundles);
    json["variants"] = std::move(variants);
    json["posters"] = std::move(posters);
    // Always written as an empty array.
    json["videos"] = json::Value::array();
    json["byteLength"] = bytes;
    const Accuracy& accuracy = report.accuracy;
    // These figures are read from fixed plane ids, and an id that no part quantized reports 0.
    json["temperatureMaxAbsError"] = largest_error(accuracy, {"tmp2m"});
    json["temperatureClampedPoints"] = total(accuracy, {"tmp2m"}, &PlaneAccuracy::clamped);
    json["precipitationOverflowPoints"] = total(accuracy, {"prate"}, &PlaneAccuracy::overflow);
    // The wind keys appear only when the wind10m bundle was made, so a report without it has no
    // wind figures.
    if (report.bundles.contains("wind10m")) {
        json["windMaxAbsError"] = largest_error(accuracy, {"ugrd10m", "vgrd10m"});
        json["windClampedPoints"] =
            total(accuracy, {"ugrd10m", "vgrd10m"}, &PlaneAccuracy::clamped);
    }
    return json;
}

}  // namespace kiv
