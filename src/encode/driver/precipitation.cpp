/*
 * Turns a frame's raw precipitation plane into a mm/h rate: the plane is published raw for the
 * successor, the predecessor's raw plane is awaited, and the plane's name picks the conversion.
 * Accumulated and averaged forms difference against the predecessor; the interval form only
 * divides by the span since it.
 */
#include "encode/driver/precipitation.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "format/result.hpp"
#include "format/utc.hpp"

namespace kiv {

namespace {

using format::kSecondsPerHour;

// max(now - before, 0) / hours over the cells both planes have.
std::vector<double> difference_rate(std::span<const double> now, std::span<const double> before,
                                    double hours) {
    const std::size_t n = std::min(now.size(), before.size());
    std::vector<double> rate(n);
    // Negative differences clamp to 0; e.g. 12 mm now and 9 mm three hours before gives 1 mm/h.
    for (std::size_t i = 0; i < n; ++i) rate[i] = std::max(now[i] - before[i], 0.0) / hours;
    return rate;
}

EncodeResult<std::vector<double>> accumulated_rate(std::span<const double> tp, std::int64_t hour,
                                                   const std::optional<Predecessor>& predecessor,
                                                   const SharedPlane& previous) {
    // No predecessor plane, as on the first frame, gives an all-zero rate of the plane's size.
    if (previous == nullptr) return std::vector<double>(tp.size(), 0.0);
    // previous is only non-null when a predecessor with a slot exists, so predecessor is set here.
    const std::int64_t span = hour - predecessor->hour;
    // A zero or negative span would divide into infinities or negative rates.
    if (span < 1)
        return conversion_error("an accumulated precipitation difference spans {} hours", span);
    return difference_rate(tp, *previous, static_cast<double>(span));
}

EncodeResult<std::vector<double>> interval_rate(std::span<const double> apcp, std::int64_t hour,
                                                const std::optional<Predecessor>& predecessor) {
    if (!predecessor) {
        return conversion_error("the interval precipitation frame at hour {} names no interval",
                                hour);
    }
    const std::int64_t span = hour - predecessor->hour;
    if (span < 1) return conversion_error("an interval precipitation total spans {} hours", span);
    const double hours = static_cast<double>(span);
    std::vector<double> rate(apcp.size());
    for (std::size_t i = 0; i < apcp.size(); ++i) rate[i] = apcp[i] / hours;
    return rate;
}

EncodeResult<std::vector<double>> averaged_rate(std::span<const double> average, std::int64_t lead,
                                                std::int64_t hour,
                                                const std::optional<Predecessor>& predecessor,
                                                const SharedPlane& previous,
                                                std::uint64_t bucket_hours) {
    if (lead < kSecondsPerHour)
        return conversion_error("averaged precipitation has no analysis frame");
    // A window of no length would divide by zero when locating the window.
    if (bucket_hours == 0)
        return conversion_error(
            "averaged precipitation needs an averaging window of at least one hour");
    const auto bucket = static_cast<std::int64_t>(bucket_hours);
    // The window starts at the last bucket multiple strictly below the hour: bucket 6, hour 8
    // gives 6, hour 6 gives 0.
    const std::int64_t window = bucket * ((hour - 1) / bucket);
    // Average in mm/s times the seconds since the window start gives the amount so far in mm; hour
    // 8 in window 6 covers 7200 s.
    const double seconds_now = static_cast<double>(hour - window) * kSecondsPerHour;
    std::vector<double> amount(average.size());
    for (std::size_t i = 0; i < average.size(); ++i) amount[i] = seconds_now * average[i];
    if (previous == nullptr) {
        const double hours = static_cast<double>(hour - window);
        // Without a predecessor plane the amount over the elapsed hours equals the average times
        // 3600, clamped at 0.
        for (double& a : amount) a = std::max(a, 0.0) / hours;
        return amount;
    }
    const std::int64_t base = predecessor->hour;
    // The predecessor must lie inside the same window, or its average covers a different start.
    if (!(window < base && base < hour)) {
        return conversion_error("previous averaged frame is outside the current averaging window");
    }
    const double seconds_before = static_cast<double>(base - window) * kSecondsPerHour;
    std::vector<double> before(previous->size());
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = seconds_before * (*previous)[i];
    // E.g. base 7: amount over 2 h minus amount over 1 h, divided by 1 h.
    return difference_rate(amount, before, static_cast<double>(hour - base));
}

}  // namespace

std::optional<std::size_t> raw_precipitation(const PlaneList& planes) {
    // The order of precipitation_sources() decides between several raw forms, not their order in
    // the list.
    for (const auto name : precipitation_sources()) {
        for (std::size_t i = 0; i < planes.size(); ++i) {
            if (planes[i].first == name) return i;
        }
    }
    return std::nullopt;
}

EncodeResult<void> hand_over_precipitation(PlaneList& planes, std::int64_t lead,
                                           const std::optional<Predecessor>& predecessor,
                                           SlotPublisher& publisher, std::uint64_t bucket_hours) {
    const auto raw = raw_precipitation(planes);
    // Published before waiting, so the successor never waits on the whole chain; copied raw
    // because the plane is replaced below.
    if (raw && publisher.holds_slot()) {
        publisher.publish_plane(std::make_shared<const std::vector<double>>(planes[*raw].second));
    }
    SharedPlane previous;
    if (predecessor && predecessor->slot != nullptr) {
        // Blocks until the predecessor publishes; its error ends this frame with the same message.
        KIV_ASSIGN_OR_RETURN(previous, encode_result(predecessor->slot->wait()));
    }
    // Waited for even without a raw plane, so a predecessor's error still ends this frame.
    if (!raw) return {};

    const std::int64_t hour = lead / kSecondsPerHour;
    const std::string& name = planes[*raw].first;
    const std::span<const double> values = planes[*raw].second;
    KIV_ASSIGN_OR_RETURN(
        auto rate, name == "tp" ? accumulated_rate(values, hour, predecessor, previous)
                   : name == "apcp"
                       ? interval_rate(values, hour, predecessor)
                       : averaged_rate(values, lead, hour, predecessor, previous, bucket_hours));
    planes[*raw] = {"prate", std::move(rate)};
    return {};
}

}  // namespace kiv
