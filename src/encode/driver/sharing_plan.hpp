#pragma once

// How precipitation flows between consecutive frames of a build, decided
// before any frame is read so that frames can run in parallel.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/errors.hpp"
#include "encode/model/frame.hpp"

namespace kiv {

// The predecessor's hour and the frame whose slot it waits on, and whether
// this frame publishes its plane into a slot for its successor.
struct SharingStep {
    std::optional<std::int64_t> predecessor_hour;
    std::optional<std::size_t> predecessor_slot;  // index of the frame that publishes it
    bool makes_slot = false;

    friend bool operator==(const SharingStep&, const SharingStep&) = default;
};

// One step per frame; every step empty without a raw `precipitation` id.
EncodeResult<std::vector<SharingStep>> sharing_plan(std::span<const Frame> frames,
                                                    std::optional<std::string_view> precipitation,
                                                    const SourceSpec& spec,
                                                    std::uint8_t cycle_hour);

}  // namespace kiv
