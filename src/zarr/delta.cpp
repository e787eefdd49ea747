#include "zarr/delta.hpp"

namespace kiv::zarr {
namespace {

// Planes of one chunk never overlap, so the element loops vectorise.
void subtract(std::uint8_t* __restrict out, const std::uint8_t* __restrict base, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(out[i] - base[i]);
}

void add(std::uint8_t* __restrict out, const std::uint8_t* __restrict base, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(out[i] + base[i]);
}

}  // namespace

void delta_encode(std::span<std::uint8_t> chunk, std::size_t plane_length) {
    if (plane_length == 0) return;
    const std::size_t frames = chunk.size() / plane_length;
    // Last frame first, so each difference uses the frame before as it was.
    for (std::size_t t = frames; t-- > 1;)
        subtract(chunk.data() + t * plane_length, chunk.data() + (t - 1) * plane_length,
                 plane_length);
}

void delta_decode(std::span<std::uint8_t> chunk, std::size_t plane_length) {
    if (plane_length == 0) return;
    const std::size_t frames = chunk.size() / plane_length;
    for (std::size_t t = 1; t < frames; ++t)
        add(chunk.data() + t * plane_length, chunk.data() + (t - 1) * plane_length, plane_length);
}

}  // namespace kiv::zarr
