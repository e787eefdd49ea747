#include "zarr/delta.hpp"

#include "format/format.hpp"

namespace kiv::zarr {

// The codec is the container's PREVIOUS predictor applied to a store chunk.
void delta_encode(std::span<std::uint8_t> chunk, std::size_t plane_length) {
    format::encode_previous(chunk, plane_length);
}

void delta_decode(std::span<std::uint8_t> chunk, std::size_t plane_length) {
    format::decode_previous(chunk, plane_length);
}

}  // namespace kiv::zarr
