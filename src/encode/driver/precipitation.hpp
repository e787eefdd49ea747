#pragma once

// Precipitation arrives in three forms, all published as a rate in mm/h
// ("prate"): accumulated since the run start ("tp", mm), totalled over the
// interval since the previous step ("apcp", mm), or averaged since the start
// of the current averaging window ("prate_ave", mm/s). The first and last need
// the previous frame's raw plane, which is handed over through a PlaneSlot.

#include <cstdint>
#include <memory>
#include <optional>

#include "encode/driver/derive.hpp"
#include "encode/driver/plane_slot.hpp"
#include "encode/errors.hpp"

namespace kiv {

// The frame before this one: its lead in whole hours, and the slot it
// publishes its raw precipitation plane into (null when it has none).
struct Predecessor {
    std::int64_t hour = 0;
    std::shared_ptr<PlaneSlot> slot;
};

// The raw precipitation plane of a frame's planes: "tp", else "prate_ave", else
// "apcp"; its index in `planes`, or nothing.
std::optional<std::size_t> raw_precipitation(const PlaneList& planes);

// Publishes the frame's raw precipitation plane through `publisher` (when it
// has one), waits for the predecessor's plane (when the predecessor has a
// slot) and replaces the raw plane, in place, by "prate". `lead` is the
// frame's lead in seconds, `bucket_hours` the length of an averaging window.
// A predecessor's error ends the call with the same message. Never publishes
// an error itself: the caller does, whatever ended the frame.
EncodeResult<void> hand_over_precipitation(PlaneList& planes, std::int64_t lead,
                                           const std::optional<Predecessor>& predecessor,
                                           SlotPublisher& publisher, std::uint64_t bucket_hours);

}  // namespace kiv
