// Bytes -> container reader. Any input must end in a Bundle or a message; an accepted file is
// then decoded plane by plane and read cell by cell, where every failure must also be a message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "decode/bundle.hpp"

namespace {

// Keeps each input's decode work small enough for the fuzzer's time budget.
constexpr double decode_budget = 1 << 22;

void read_series(kiv::decode::Bundle& bundle, std::uint8_t variable_id) {
    const auto& m = bundle.metadata();
    const std::uint32_t columns[] = {0, m.width / 2, m.width - 1, m.width};
    const std::uint32_t rows[] = {0, m.height / 2, m.height - 1, m.height};
    for (const std::uint32_t column : columns) {
        for (const std::uint32_t row : rows) (void)bundle.series(variable_id, column, row);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bundle = kiv::decode::Bundle::open(std::span<const std::uint8_t>(data, size));
    if (!bundle) return 0;
    const auto& m = bundle->metadata();
    // A version 1 chain may run back to the first frame, so decoding every frame is quadratic
    // there.
    const double chain_length = bundle->version() == 1 ? m.frame_count : 1;
    const double work =
        double(m.plane_length) * m.frame_count * double(m.variable_ids.size()) * chain_length;
    if (work > decode_budget) return 0;
    for (const std::uint8_t id : m.variable_ids) {
        for (const std::uint16_t offset : m.frame_offsets) {
            const auto plane = bundle->decode_frame(offset, id);
            if (plane && plane->size() != m.plane_length) __builtin_trap();
        }
        read_series(*bundle, id);
    }
    // A decode from the caches must equal one from a cold start.
    const auto warm = bundle->decode_frame(m.frame_offsets.back(), m.variable_ids.front());
    if (!warm) return 0;
    const std::vector<std::uint8_t> expected(warm->begin(), warm->end());
    bundle->clear_cache();
    const auto cold = bundle->decode_frame(m.frame_offsets.back(), m.variable_ids.front());
    if (!cold || !std::equal(cold->begin(), cold->end(), expected.begin(), expected.end()))
        __builtin_trap();
    return 0;
}
