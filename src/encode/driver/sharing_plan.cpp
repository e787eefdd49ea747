/*
 * Works out, before any frame is read, how each frame's precipitation depends on the frame before
 * it. For interval precipitation a frame only needs its predecessor's hour. For accumulated or
 * averaged precipitation a frame publishes its plane into a slot when its successor must subtract
 * it. The next frame then records that slot and hour.
 */
#include "encode/driver/sharing_plan.hpp"

#include "encode/model/temporal.hpp"
#include "format/integer_division.hpp"
#include "format/utc.hpp"

namespace kiv {
namespace {

using format::kSecondsPerHour;

// The hour a lead falls in: a lead a second before the run lies in hour -1.
std::int64_t whole_hours(std::int64_t seconds) {
    return format::floor_div(seconds, kSecondsPerHour);
}

}  // namespace

EncodeResult<std::vector<SharingStep>> sharing_plan(std::span<const Frame> frames,
                                                    std::optional<std::string_view> precipitation,
                                                    const SourceSpec& spec,
                                                    std::uint8_t cycle_hour) {
    // Each frame starts with an empty step, so a missing id or a frame without the field leaves no
    // dependency.
    std::vector<SharingStep> plan(frames.size());
    if (!precipitation) return plan;
    auto has = [&](std::size_t i) { return frame_of(frames[i], *precipitation) != nullptr; };
    auto lead = [&](std::size_t i) { return frame_of(frames[i], *precipitation)->lead; };

    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!has(i)) continue;
        SharingStep& step = plan[i];
        const std::int64_t hour = whole_hours(lead(i));
        if (spec.interval_precipitation) {
            // Every later frame takes the previous frame's hour, even if that frame lacks the
            // field.
            if (i >= 1) {
                step.predecessor_hour = whole_hours(frame_lead(frames[i - 1]));
                continue;
            }
            // The first frame takes the schedule's second-to-last hour; with no such hour, a lead
            // of at least an hour counts from hour 0.
            const auto schedule = forecast_hours(spec, hour, cycle_hour);
            if (schedule && schedule->size() >= 2) {
                step.predecessor_hour = (*schedule)[schedule->size() - 2];
            } else if (lead(i) < kSecondsPerHour) {
                return conversion_error(
                    "the interval precipitation frame at hour {} names no interval", hour);
            } else {
                step.predecessor_hour = 0;
            }
            continue;
        }
        // A predecessor is recorded only when the previous frame published a slot, which the
        // earlier iteration has already decided.
        if (i >= 1 && plan[i - 1].makes_slot) {
            step.predecessor_hour = whole_hours(lead(i - 1));
            step.predecessor_slot = i - 1;
        }
        if (i + 1 >= frames.size() || !has(i + 1)) continue;
        if (*precipitation == "tp") {
            step.makes_slot = true;
            continue;
        }
        // The bucket containing the next hour starts at B*floor((n-1)/B). With B=6: for hour 3 and
        // next 6 the start is 0 < 3, so a slot is made; for hour 6 and next 9 the start is 6, so
        // none is made.
        if (lead(i + 1) < kSecondsPerHour)
            return conversion_error("averaged precipitation has no analysis frame");
        const auto bucket = static_cast<std::int64_t>(spec.bucket_hours);
        const std::int64_t next_hour = whole_hours(lead(i + 1));
        // floor((h+1 - 1) / B) with h+1 >= 1, so plain division floors.
        step.makes_slot = bucket > 0 && bucket * ((next_hour - 1) / bucket) < hour;
    }
    return plan;
}

}  // namespace kiv
