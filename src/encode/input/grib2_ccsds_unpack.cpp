/*
 * Decodes CCSDS-packed GRIB2 grid values. It reads the template 5.42 parameters from the
 * representation section and refuses bit counts, block sizes or reference intervals libaec cannot
 * take. Then libaec decodes the data section into a scratch buffer of native-order samples 1, 2 or
 * 4 bytes wide. Each sample is scaled by the reference value and the binary and decimal factors
 * built by stepwise_power.
 */
#include "encode/input/grib2_ccsds_unpack.hpp"

#include <libaec.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "encode/input/grib2_sections.hpp"

namespace kiv::grib2 {

using format::fail;
using format::Result;

namespace {

// 2^E and 10^-D as ecCodes forms them: one multiplication or division per unit of
// the exponent, in double precision.
double stepwise_power(std::int32_t exponent, double base) {
    // Rounding happens after each step, not in one pow call: exponent -3 with base 10 divides 1.0
    // by 10 three times, about 0.001.
    double result = 1.0;
    for (; exponent < 0; ++exponent) result /= base;
    for (; exponent > 0; --exponent) result *= base;
    return result;
}

// Turns a libaec status into the reason text used in unpack_ccsds_values' failure message.
const char* aec_reason(int status) {
    switch (status) {
        case AEC_CONF_ERROR:
            return "its flags are not a CCSDS configuration";
        case AEC_STREAM_ERROR:
            return "the compressed stream ends early";
        case AEC_DATA_ERROR:
            return "the compressed stream is damaged";
        case AEC_MEM_ERROR:
            return "out of memory";
        default:
            return "unknown error";
    }
}

// Sample must match the width unpack_ccsds_values chose. memcpy reads from the byte buffer without
// assuming alignment.
template <typename Sample>
void scale(const std::uint8_t* samples, double reference, double binary, double decimal,
           std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        Sample sample;
        std::memcpy(&sample, samples + i * sizeof(Sample), sizeof(Sample));
        out[i] = (static_cast<double>(sample) * binary + reference) * decimal;
    }
}

}  // namespace

Result<void> unpack_ccsds_values(std::span<const std::uint8_t> representation,
                                 std::span<const std::uint8_t> data, std::span<double> out) {
    const Octets r(representation);
    if (!r.reaches(25)) return fail("data representation section too short for template 5.42");
    // The reference value is stored as the bits of an IEEE single.
    const double reference = std::bit_cast<float>(r.u32(12));
    const unsigned bits = r.u8(20);
    // No bits: the reference value itself, as ecCodes has it.
    if (bits == 0) {
        std::ranges::fill(out, reference);
        return {};
    }
    if (bits > 32) return fail("{} bits per value, more than 32", bits);
    // libaec trusts its configuration: a block size it does not know breaks it.
    const unsigned block_size = r.u8(23);
    const unsigned interval = r.u16(24);
    constexpr unsigned kBlockSizes[] = {8, 16, 32, 64};
    if (std::ranges::find(kBlockSizes, block_size) == std::end(kBlockSizes) || interval == 0 ||
        interval > 4096)
        return fail("CCSDS blocks of {} samples, {} blocks to a reference sample", block_size,
                    interval);
    // libaec refuses this one only after allocating for it, and never frees that.
    if ((r.u8(22) & AEC_RESTRICTED) != 0 && bits > 4)
        return fail("CCSDS restricted coding of {} bits per value, more than 4", bits);
    // Samples come out in the machine's order, in 1, 2 or 4 bytes each.
    const std::size_t width = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
    aec_stream stream{};
    stream.bits_per_sample = bits;
    stream.block_size = block_size;
    stream.rsi = interval;
    // The stored 3-byte and MSB flags are cleared so samples come out in 1, 2 or 4 bytes in host
    // order, which scale's memcpy expects. On a big-endian host MSB is set back.
    stream.flags = r.u8(22) & ~(AEC_DATA_3BYTE | AEC_DATA_MSB);
    if constexpr (std::endian::native == std::endian::big) stream.flags |= AEC_DATA_MSB;
    const auto samples = std::make_unique_for_overwrite<std::uint8_t[]>(out.size() * width);
    stream.next_in = data.data();
    stream.avail_in = data.size();
    stream.next_out = samples.get();
    stream.avail_out = out.size() * width;
    // An empty request decodes nothing but still counts as success.
    if (out.empty()) return {};
    if (const int status = aec_buffer_decode(&stream); status != AEC_OK)
        return fail("CCSDS data: {}", aec_reason(status));
    // A stream that ends early writes fewer bytes: 10 values of 12 bits expect 20 bytes.
    if (stream.total_out != out.size() * width)
        return fail("CCSDS data hold {} of the {} values packed", stream.total_out / width,
                    out.size());
    // Both exponents are 16-bit sign and magnitude. The decimal one is negated, so D = 2 gives a
    // factor of 10^-2.
    const double binary = stepwise_power(sign_magnitude16(r.u16(16)), 2.0);
    const double decimal = stepwise_power(-sign_magnitude16(r.u16(18)), 10.0);
    if (width == 1) {
        scale<std::uint8_t>(samples.get(), reference, binary, decimal, out);
    } else if (width == 2) {
        scale<std::uint16_t>(samples.get(), reference, binary, decimal, out);
    } else {
        scale<std::uint32_t>(samples.get(), reference, binary, decimal, out);
    }
    return {};
}

}  // namespace kiv::grib2
