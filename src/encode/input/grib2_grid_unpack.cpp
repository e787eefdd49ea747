#include "encode/input/grib2_grid_unpack.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "encode/input/grib2_sections.hpp"

namespace kiv::grib2 {

using format::fail;
using format::Result;

namespace {

// The scale factors as GDAL's driver forms them: a power by repeated squaring in
// double precision, clamped into single precision.
float scale_power(double base, std::int32_t exponent) {
    if (exponent < 0) {
        base = 1.0 / base;
        exponent = -exponent;
    }
    double result = 1.0;
    for (auto e = static_cast<std::uint32_t>(exponent); e != 0; e >>= 1) {
        if (e & 1) result *= base;
        base *= base;
    }
    return static_cast<float>(std::clamp<double>(result, -FLT_MAX, FLT_MAX));
}

// An IEEE single from its bits, except that an exponent of all ones (an infinity or
// a NaN) reads as ±1e37, as the driver's reader of these numbers has it.
float ieee_single(std::uint32_t bits) {
    if ((bits & 0x7F800000u) == 0x7F800000u) return (bits & 0x80000000u) ? -1e37f : 1e37f;
    return std::bit_cast<float>(bits);
}

// Unsigned big-endian numbers of up to 32 bits at any bit position. The caller
// keeps every read inside the data; near its end the word is assembled byte by byte.
class Bits {
  public:
    explicit Bits(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint64_t size() const { return std::uint64_t{data_.size()} * 8; }

    std::uint32_t at(std::uint64_t bit, unsigned width) const {
        if (width == 0) return 0;
        const auto byte = static_cast<std::size_t>(bit >> 3);
        std::uint64_t word = 0;
        if (data_.size() - byte >= 8) {
            word = load_be64(data_.data() + byte);
        } else {
            for (std::size_t i = 0; byte + i < data_.size(); ++i)
                word |= std::uint64_t{data_[byte + i]} << (56 - 8 * i);
        }
        return static_cast<std::uint32_t>((word << (bit & 7)) >> (64 - width));
    }

    // `count` numbers of `width` bits from `bit` into `out`, as 32-bit integers: a
    // 32-bit number above INT32_MAX wraps as the driver's integers do. The numbers
    // whose eight-byte window lies inside the data, all but the last few, are read
    // without a check.
    void take(std::uint64_t bit, unsigned width, std::size_t count, std::int32_t* out) const {
        if (width == 0) {
            std::fill_n(out, count, 0);
            return;
        }
        // Most runs lie wholly before the last eight bytes: no division for those, which
        // for groups of a few values would cost as much as reading them.
        std::size_t unchecked = count;
        const std::uint64_t last_number = bit + std::uint64_t{width} * (count - 1);
        if (count != 0 && (last_number >> 3) + 8 > data_.size()) {
            unchecked = 0;
            if (data_.size() >= 8) {
                const std::uint64_t last_window = (std::uint64_t{data_.size()} - 8) * 8;
                if (bit <= last_window)
                    unchecked = std::min<std::uint64_t>(count, (last_window - bit) / width + 1);
            }
        }
        const std::uint8_t* bytes = data_.data();
        for (std::size_t i = 0; i < unchecked; ++i, bit += width) {
            std::uint64_t word;
            std::memcpy(&word, bytes + (bit >> 3), 8);
            word = __builtin_bswap64(word);
            out[i] = static_cast<std::int32_t>((word << (bit & 7)) >> (64 - width));
        }
        for (std::size_t i = unchecked; i < count; ++i, bit += width)
            out[i] = static_cast<std::int32_t>(at(bit, width));
    }

  private:
    std::span<const std::uint8_t> data_;
};

std::uint64_t whole_octets(std::uint64_t bits) {
    return (bits + 7) / 8 * 8;
}

// The packed integers a decoder holds at a time: few enough to stay in the first-level
// cache between unpacking and scaling.
constexpr std::size_t kBatch = 2048;

struct Scaling {
    float reference, binary, decimal;
};

Scaling scaling_of(const Octets& representation) {
    return {ieee_single(representation.u32(12)),
            scale_power(2.0, sign_magnitude16(representation.u16(16))),
            scale_power(10.0, -sign_magnitude16(representation.u16(18)))};
}

// This file is built without contraction: the separate arithmetic rounds the
// product, the sum and the scaling one by one.
// Each value is evaluated in single precision; a double output holds it widened exactly.
template <typename Value>
void scale_separate(std::span<const std::int32_t> packed, Scaling s, Value* out) {
    for (std::size_t i = 0; i < packed.size(); ++i)
        out[i] = (static_cast<float>(packed[i]) * s.binary + s.reference) * s.decimal;
}

template <typename Value>
__attribute__((target("fma"))) void scale_fused_hardware(std::span<const std::int32_t> packed,
                                                         Scaling s, Value* out) {
    for (std::size_t i = 0; i < packed.size(); ++i)
        out[i] = __builtin_fmaf(static_cast<float>(packed[i]), s.binary, s.reference) * s.decimal;
}

template <typename Value>
void scale_fused_library(std::span<const std::int32_t> packed, Scaling s, Value* out) {
    for (std::size_t i = 0; i < packed.size(); ++i)
        out[i] = std::fma(static_cast<float>(packed[i]), s.binary, s.reference) * s.decimal;
}

template <typename Value>
void scale(std::span<const std::int32_t> packed, Scaling s, Arithmetic arithmetic, Value* out) {
    static const bool hardware_fma = __builtin_cpu_supports("fma");
    if (arithmetic == Arithmetic::separate) {
        scale_separate(packed, s, out);
    } else if (hardware_fma) {
        scale_fused_hardware(packed, s, out);
    } else {
        scale_fused_library(packed, s, out);
    }
}

template <typename Value>
Result<void> unpack_simple(const Octets& representation, Bits data, Arithmetic arithmetic,
                           std::span<Value> out) {
    const std::size_t count = out.size();
    if (!representation.reaches(20))
        return fail("data representation section too short for template 5.0");
    const Scaling s = scaling_of(representation);
    const unsigned bits = representation.u8(20);
    // No bits: a constant field of the reference value.
    if (bits == 0) {
        std::ranges::fill(out, s.reference * s.decimal);
        return {};
    }
    if (bits > 32) return fail("{} bits per value, more than 32", bits);
    if (std::uint64_t{bits} * count > data.size())
        return fail("data section of {} bytes cannot hold {} values of {} bits", data.size() / 8,
                    count, bits);
    // Batch by batch, each unpacked and scaled while it is in cache.
    std::int32_t batch[kBatch];
    for (std::size_t done = 0; done < count; done += kBatch) {
        const std::size_t run = std::min(kBatch, count - done);
        data.take(std::uint64_t{bits} * done, bits, run, batch);
        scale({batch, run}, s, arithmetic, out.data() + done);
    }
    return {};
}

// The parameters of templates 5.2 and 5.3, octets 12 to 49 of the section.
struct Complex {
    Scaling scaling;
    unsigned reference_bits;
    bool float_missing;  // the substitutes are IEEE singles, else integers
    unsigned missing_management;
    std::uint32_t missing1, missing2;
    std::uint64_t groups;
    std::uint32_t width_reference;
    unsigned width_bits;
    std::uint64_t length_reference, length_increment, last_length;
    unsigned length_bits;
    unsigned order;            // spatial differencing: 0 none, 1 or 2
    unsigned difference_bits;  // of each first value and of the minimum

    float substitute(std::uint32_t bits) const {
        return float_missing ? ieee_single(bits)
                             : static_cast<float>(static_cast<std::int32_t>(bits));
    }
};

Result<Complex> complex_of(const Octets& r, std::uint16_t packing) {
    if (!r.reaches(packing == 3 ? 49 : 47))
        return fail("data representation section too short for template 5.{}", packing);
    Complex c{};
    c.scaling = scaling_of(r);
    c.reference_bits = r.u8(20);
    c.float_missing = r.u8(21) == 0;
    c.missing_management = r.u8(23);
    c.missing1 = r.u32(24);
    c.missing2 = r.u32(28);
    c.groups = r.u32(32);
    c.width_reference = r.u8(36);
    c.width_bits = r.u8(37);
    c.length_reference = r.u32(38);
    c.length_increment = r.u8(42);
    c.last_length = r.u32(43);
    c.length_bits = r.u8(47);
    if (packing == 3) {
        c.order = r.u8(48);
        c.difference_bits = r.u8(49) * 8u;
    }
    if (std::max({c.reference_bits, c.width_bits, c.length_bits}) > 32)
        return fail("group descriptors coded in more than 32 bits");
    if (c.difference_bits > 32) return fail("spatial differencing values of more than 4 octets");
    if (c.missing_management > 2) return fail("missing value management {}", c.missing_management);
    return c;
}

// The groups' references, widths and lengths, each run padded to whole octets.
struct Groups {
    std::vector<std::int32_t> references, widths;
    std::vector<std::uint64_t> lengths;
    std::uint64_t data_bit = 0;  // where the first group's values start
};

Result<Groups> read_groups(const Complex& c, Bits data, std::uint64_t bit, std::size_t count) {
    // More groups than half the values is more than the driver accepts.
    if (c.groups > count / 2 + 10) return fail("{} groups for {} values packed", c.groups, count);
    const auto groups = static_cast<std::size_t>(c.groups);
    const std::uint64_t descriptors = whole_octets(groups * c.reference_bits) +
                                      whole_octets(groups * c.width_bits) +
                                      whole_octets(groups * c.length_bits);
    if (descriptors > data.size() - bit)
        return fail("data section of {} bytes cannot hold the descriptors of {} groups",
                    data.size() / 8, groups);
    Groups g;
    g.references.resize(groups);
    g.widths.resize(groups);
    std::vector<std::int32_t> scaled(groups);
    data.take(bit, c.reference_bits, groups, g.references.data());
    bit += whole_octets(groups * c.reference_bits);
    data.take(bit, c.width_bits, groups, g.widths.data());
    bit += whole_octets(groups * c.width_bits);
    data.take(bit, c.length_bits, groups, scaled.data());
    bit += whole_octets(groups * c.length_bits);
    g.data_bit = bit;

    g.lengths.resize(groups);
    std::uint64_t values = 0, value_bits = 0;
    for (std::size_t j = 0; j < groups; ++j) {
        const std::uint64_t width = static_cast<std::uint32_t>(g.widths[j]) + c.width_reference;
        if (width > 32) return fail("group {} of {} bits per value, more than 32", j, width);
        g.widths[j] = static_cast<std::int32_t>(width);
        g.lengths[j] =
            j + 1 == groups
                ? c.last_length
                : c.length_reference + c.length_increment * static_cast<std::uint32_t>(scaled[j]);
        values += g.lengths[j];
        if (values > count) return fail("groups hold more than the {} values packed", count);
        value_bits += width * g.lengths[j];
    }
    if (values != count) return fail("groups hold {} of the {} values packed", values, count);
    if (value_bits > data.size() - bit)
        return fail("groups need {} bits of data, more than the {} left", value_bits,
                    data.size() - bit);
    return g;
}

// The packed integers of a field with missing value management: those of the present
// values only, in order, and each value's state in `missing` (0 present, 1 primary,
// 2 secondary substitute). Returns the integers held.
std::size_t unpack_groups(const Complex& c, const Groups& g, Bits data, std::int32_t* packed,
                          std::vector<std::uint8_t>& missing) {
    std::uint64_t bit = g.data_bit;
    std::size_t n = 0;
    std::size_t held = 0;
    for (std::size_t j = 0; j < g.lengths.size(); ++j) {
        const auto length = static_cast<std::size_t>(g.lengths[j]);
        const auto width = static_cast<unsigned>(g.widths[j]);
        const auto reference = static_cast<std::uint32_t>(g.references[j]);
        // A group of constant values is missing as a whole when its reference is.
        const unsigned code_bits = width != 0 ? width : c.reference_bits;
        const std::uint64_t primary = (std::uint64_t{1} << code_bits) - 1;
        const std::uint64_t secondary = primary - 1;
        for (std::size_t k = 0; k < length; ++k, ++n) {
            const std::uint32_t code = width != 0 ? data.at(bit, width) : reference;
            bit += width;
            const std::uint8_t state = code == primary                                  ? 1
                                       : c.missing_management == 2 && code == secondary ? 2
                                                                                        : 0;
            missing[n] = state;
            if (state == 0)
                packed[held++] =
                    static_cast<std::int32_t>(width != 0 ? code + reference : reference);
        }
    }
    return held;
}

// Undoes spatial differencing, in 64 bits, over the packed integers presented in order
// in runs of any length: a value that leaves 32-bit range is refused, as the driver
// refuses it. The recurrence carries the last two values from run to run.
class Undifferencing {
  public:
    Undifferencing(unsigned order, std::int64_t first, std::int64_t second, std::int64_t minimum)
        : order_(order == 1 || order == 2 ? order : 0), given_{first, second}, minimum_(minimum) {}

    void apply(std::int32_t* packed, std::size_t count) {
        if (order_ == 0) return;
        std::size_t n = 0;
        // The first values of the field are given whole, not as differences.
        for (; n < count && seen_ < order_; ++n, ++seen_) {
            overflow_ |= outside(given_[seen_]);
            packed[n] = static_cast<std::int32_t>(given_[seen_]);
            before_ = last_;
            last_ = given_[seen_];
        }
        bool overflow = false;
        std::int64_t before = before_, last = last_;
        if (order_ == 1) {
            for (; n < count; ++n) {
                const std::int64_t difference = packed[n] + minimum_;
                last += difference;
                overflow |= outside(difference);
                overflow |= outside(last);
                packed[n] = static_cast<std::int32_t>(last);
            }
        } else {
            for (; n < count; ++n) {
                const std::int64_t value = packed[n] + minimum_ + 2 * last - before;
                overflow |= outside(value);
                before = last;
                last = value;
                packed[n] = static_cast<std::int32_t>(value);
            }
        }
        before_ = before;
        last_ = last;
        overflow_ |= overflow;
    }

    Result<void> result() const {
        if (overflow_) return fail("spatial differencing leaves the range of 32-bit integers");
        return {};
    }

  private:
    // One unsigned comparison: the range shifted to start at 0.
    static bool outside(std::int64_t v) {
        return static_cast<std::uint64_t>(v) + 0x80000000u > 0xFFFFFFFFu;
    }

    unsigned order_;
    std::int64_t given_[2];
    std::int64_t minimum_;
    std::int64_t before_ = 0, last_ = 0;  // the last two values so far
    unsigned seen_ = 0;                   // given values already placed
    bool overflow_ = false;
};

// The packed integers of a field without missing values, group after group through an
// L1-sized batch: each batch is unpacked, differenced and scaled while it is in cache,
// instead of three passes over a field-sized array of integers.
template <typename Value>
void unpack_batched(const Complex& c, const Groups& g, Bits data, Undifferencing& undo,
                    Arithmetic arithmetic, Value* out) {
    std::int32_t batch[kBatch];
    std::size_t filled = 0, done = 0;
    const auto flush = [&] {
        undo.apply(batch, filled);
        scale({batch, filled}, c.scaling, arithmetic, out + done);
        done += filled;
        filled = 0;
    };
    std::uint64_t bit = g.data_bit;
    for (std::size_t j = 0; j < g.lengths.size(); ++j) {
        const auto width = static_cast<unsigned>(g.widths[j]);
        const auto reference = static_cast<std::uint32_t>(g.references[j]);
        for (auto left = static_cast<std::size_t>(g.lengths[j]); left != 0;) {
            const std::size_t take = std::min(left, kBatch - filled);
            std::int32_t* run = batch + filled;
            data.take(bit, width, take, run);
            for (std::size_t k = 0; k < take; ++k)
                run[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(run[k]) + reference);
            bit += std::uint64_t{width} * take;
            filled += take;
            left -= take;
            if (filled == kBatch) flush();
        }
    }
    flush();
}

template <typename Value>
Result<void> unpack_complex(const Octets& representation, std::uint16_t packing, Bits data,
                            Arithmetic arithmetic, std::span<Value> out) {
    KIV_ASSIGN_OR_RETURN(const Complex c, complex_of(representation, packing));
    const std::size_t count = out.size();
    // No groups: every value is the reference value itself, unscaled, as the driver has it.
    if (c.groups == 0) {
        std::ranges::fill(out, c.scaling.reference);
        return {};
    }
    std::uint64_t bit = 0;
    std::int64_t first = 0, second = 0, minimum = 0;
    if (c.difference_bits != 0) {
        const std::uint64_t fields = c.order == 2 ? 3 : 2;
        if (fields * c.difference_bits > data.size())
            return fail("data section of {} bytes cannot hold the spatial differencing values",
                        data.size() / 8);
        // The first values are read unsigned and the minimum as sign and magnitude.
        first = data.at(bit, c.difference_bits);
        bit += c.difference_bits;
        if (c.order == 2) {
            second = data.at(bit, c.difference_bits);
            bit += c.difference_bits;
        }
        const bool negative = data.at(bit, 1) != 0;
        minimum = data.at(bit + 1, c.difference_bits - 1);
        if (negative) minimum = -minimum;
        bit += c.difference_bits;
    }
    KIV_ASSIGN_OR_RETURN(const Groups groups, read_groups(c, data, bit, count));
    Undifferencing undo(packing == 3 ? c.order : 0, first, second, minimum);
    if (c.missing_management == 0) {
        unpack_batched(c, groups, data, undo, arithmetic, out.data());
        return undo.result();
    }
    const auto packed = std::make_unique_for_overwrite<std::int32_t[]>(count);
    std::vector<std::uint8_t> missing(count);
    const std::size_t held = unpack_groups(c, groups, data, packed.get(), missing);
    undo.apply(packed.get(), held);
    KIV_TRY(undo.result());
    // The present values scaled in a run, then moved to their places from the back.
    scale({packed.get(), held}, c.scaling, arithmetic, out.data());
    const float substitutes[] = {0.0f, c.substitute(c.missing1), c.substitute(c.missing2)};
    std::size_t next = held;
    for (std::size_t n = count; n-- > 0;)
        out[n] = missing[n] == 0 ? out[--next] : substitutes[missing[n]];
    return {};
}

template <typename Value>
Result<void> unpack_values(std::span<const std::uint8_t> representation,
                           std::span<const std::uint8_t> data, Arithmetic arithmetic,
                           std::span<Value> out) {
    const Octets r(representation);
    if (!r.reaches(11)) return fail("data representation section too short");
    const std::uint16_t packing = r.u16(10);
    switch (packing) {
        case 0:
            return unpack_simple(r, Bits(data), arithmetic, out);
        case 2:
        case 3:
            return unpack_complex(r, packing, Bits(data), arithmetic, out);
        default:
            return fail("data representation template 5.{} is not grid point packing", packing);
    }
}

}  // namespace

Result<void> unpack_grid_values(std::span<const std::uint8_t> representation,
                                std::span<const std::uint8_t> data, Arithmetic arithmetic,
                                std::span<float> out) {
    return unpack_values(representation, data, arithmetic, out);
}

Result<void> unpack_grid_values(std::span<const std::uint8_t> representation,
                                std::span<const std::uint8_t> data, Arithmetic arithmetic,
                                std::span<double> out) {
    return unpack_values(representation, data, arithmetic, out);
}

template <typename Value>
Result<void> spread_over_bitmap(std::span<const std::uint8_t> bitmap, std::span<Value> values,
                                std::size_t packed) {
    const std::size_t points = values.size();
    if (bitmap.size() < (points + 7) / 8)
        return fail("bitmap of {} bytes cannot cover {} points", bitmap.size(), points);
    std::uint64_t present = 0;
    const std::size_t whole = points / 8;
    for (std::size_t i = 0; i < whole; ++i) present += std::popcount(bitmap[i]);
    const unsigned rest = static_cast<unsigned>(points % 8);
    if (rest != 0) present += std::popcount(static_cast<std::uint8_t>(bitmap[whole] >> (8 - rest)));
    if (present != packed)
        return fail("bitmap sets {} points for {} values packed", present, packed);
    std::size_t next = packed;
    for (std::size_t p = points; p-- > 0;) {
        const bool set = (bitmap[p / 8] >> (7 - p % 8)) & 1;
        values[p] = set ? values[--next] : kBitmapMissing;
    }
    return {};
}

template Result<void> spread_over_bitmap(std::span<const std::uint8_t>, std::span<float>,
                                         std::size_t);
template Result<void> spread_over_bitmap(std::span<const std::uint8_t>, std::span<double>,
                                         std::size_t);

}  // namespace kiv::grib2
