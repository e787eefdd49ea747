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
    const json::Value* length = entry.find("byteLength");
    if (length == nullptr || !length->is_number_unsigned()) {
        const json::Value* store = entry.find("zarr");
        length = store ? store->find("byteLength") : nullptr;
    }
    return length != nullptr && length->is_number_unsigned() ? length->as_uint64() : 0;
}

double largest_error(const Accuracy& accuracy, std::initializer_list<std::string_view> ids) {
    double largest = 0;
    for (const std::string_view id : ids)
        largest = std::max(largest, accuracy_of(accuracy, id).max_abs_error);
    return largest;
}

std::uint64_t total(const Accuracy& accuracy, std::initializer_list<std::string_view> ids,
                    std::uint64_t PlaneAccuracy::* field) {
    std::uint64_t sum = 0;
    for (const std::string_view id : ids) sum += accuracy_of(accuracy, id).*field;
    return sum;
}

}  // namespace

EncodeResult<void> merge_report(BuildReport& report, BuildReport part) {
    if (report.order.empty()) {
        report.grid = std::move(part.grid);
        report.run_time = part.run_time;
        report.forecast_hours = part.forecast_hours;
        report.order = std::move(part.order);
    } else if (part.grid != report.grid || part.run_time != report.run_time ||
               part.forecast_hours != report.forecast_hours || part.order != report.order) {
        return conversion_error("the parts of a build disagree on its run");
    }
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
    for (const std::string& bundle : report.order) {
        const auto made = report.bundles.find(bundle);
        if (made == report.bundles.end()) continue;
        bytes += byte_length(made->second.entry);
        bundles.push_back(made->second.entry);
    }
    json::Value variants = json::Value::array();
    json::Value posters = json::Value::array();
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
    json["videos"] = json::Value::array();
    json["byteLength"] = bytes;
    const Accuracy& accuracy = report.accuracy;
    json["temperatureMaxAbsError"] = largest_error(accuracy, {"tmp2m"});
    json["temperatureClampedPoints"] = total(accuracy, {"tmp2m"}, &PlaneAccuracy::clamped);
    json["precipitationOverflowPoints"] = total(accuracy, {"prate"}, &PlaneAccuracy::overflow);
    if (report.bundles.contains("wind10m")) {
        json["windMaxAbsError"] = largest_error(accuracy, {"ugrd10m", "vgrd10m"});
        json["windClampedPoints"] =
            total(accuracy, {"ugrd10m", "vgrd10m"}, &PlaneAccuracy::clamped);
    }
    return json;
}

}  // namespace kiv
