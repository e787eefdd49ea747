#pragma once

// The kiv.delta codec: along the time axis of one chunk, every frame's plane
// after the first is replaced by its difference from the frame before, modulo
// 256. Decoding is the running sum. Both work in place on a whole chunk of
// chunk.size() / plane_length frames; the chain restarts in every chunk.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kiv::zarr {

void delta_encode(std::span<std::uint8_t> chunk, std::size_t plane_length);
void delta_decode(std::span<std::uint8_t> chunk, std::size_t plane_length);

}  // namespace kiv::zarr
