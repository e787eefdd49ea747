#include "encode/input/gribpng.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "encode/input/grib2_sections.hpp"
#include "encode/input/png.hpp"
#include "format/whole_file.hpp"

namespace kiv {

using grib2::load_be16;
using grib2::load_be32;
using grib2::load_be64;

namespace {

constexpr std::uint64_t kIndicatorLength = 16;

bool magic(const std::uint8_t* p, const char (&text)[5]) {
    return std::memcmp(p, text, 4) == 0;
}

struct SectionAt {
    const std::uint8_t* start = nullptr;  // octet 1
    std::uint64_t length = 0;

    bool reaches(std::uint64_t octet) const { return octet <= length; }
    std::uint8_t u8(std::uint64_t octet) const { return start[octet - 1]; }
    std::uint16_t u16(std::uint64_t octet) const { return load_be16(start + octet - 1); }
    std::uint32_t u32(std::uint64_t octet) const { return load_be32(start + octet - 1); }
};

// The field of one message's last grid, representation and bitmap sections.
PngField describe(const SectionAt& grid, const SectionAt& representation, const SectionAt& bitmap,
                  const SectionAt& data, std::uint64_t data_offset) {
    PngField field;
    field.data_offset = data_offset + 5;
    field.data_length = data.length - 5;
    if (grid.reaches(38)) {
        field.columns = grid.u32(31);
        field.rows = grid.u32(35);
    }
    if (representation.reaches(20)) {
        field.reference = std::bit_cast<float>(representation.u32(12));
        field.binary_scale = grib2::sign_magnitude16(representation.u16(16));
        field.decimal_scale = grib2::sign_magnitude16(representation.u16(18));
        field.bits = representation.u8(20);
    }
    const bool regular_grid = grid.reaches(14) && grid.u16(13) == 0 && grid.reaches(72) &&
                              (grid.u8(72) == 0 || grid.u8(72) == 64);
    const bool png_packed = representation.reaches(11) && representation.u16(10) == 41 &&
                            representation.reaches(21) && (field.bits == 8 || field.bits == 16);
    const bool no_bitmap = bitmap.reaches(6) && bitmap.u8(6) == 255;
    field.layout = !(regular_grid && png_packed && no_bitmap) ? 2 : grid.u8(72) == 64 ? 1 : 0;
    return field;
}

struct ScannedMessage {
    PngField field;
    SectionAt grid;  // the last section 3, if any
};

// One message from `at`: its field, or nothing when the message breaks a rule of the index.
std::optional<ScannedMessage> scan_message(std::span<const std::uint8_t> bytes, std::uint64_t at,
                                           std::uint64_t& message_end) {
    const std::uint8_t* p = bytes.data() + at;
    if (!magic(p, "GRIB") || p[7] != 2) return std::nullopt;
    const std::uint64_t total = load_be64(p + 8);
    if (total < 20 || total > bytes.size() - at) return std::nullopt;
    message_end = at + total;

    SectionAt grid, representation, bitmap, data;
    std::uint64_t data_offset = 0;
    int data_sections = 0;
    for (std::uint64_t q = at + kIndicatorLength; message_end - q >= 4;) {
        const std::uint8_t* s = bytes.data() + q;
        if (magic(s, "7777")) break;
        const std::uint64_t length = load_be32(s);
        if (length < 5 || length > message_end - q) return std::nullopt;
        const SectionAt section{s, length};
        switch (s[4]) {
            case 3:
                grid = section;
                break;
            case 5:
                representation = section;
                break;
            case 6:
                bitmap = section;
                break;
            case 7:
                data = section;
                data_offset = q;
                ++data_sections;
                break;
            default:
                break;
        }
        q += length;
    }
    if (data_sections != 1 || grid.start == nullptr || representation.start == nullptr ||
        bitmap.start == nullptr)
        return std::nullopt;
    return ScannedMessage{describe(grid, representation, bitmap, data, data_offset), grid};
}

// Where GDAL's GRIB driver splits the rows of a raster whose grid is this one: for a
// latitude/longitude grid that closes the circle (within a quarter of a step), reaches
// 180° and starts at or west of it, the columns from the first one at or east of 180°
// come first. Evaluated as the driver does, in double precision from the section's
// millionths (or its basic angle) and the step it derives from the first and last
// longitudes, so that both land on the same column. 0 when the driver does not split;
// nothing when the grid holds values the driver would read differently (missing or
// sign-bit longitudes and increments, a zero subdivision).
std::optional<std::uint64_t> antimeridian_split(const SectionAt& grid) {
    // GDAL reads no longitudes from other grids, and cannot read a truncated one at all.
    if (grid.start == nullptr || !grid.reaches(72) || grid.u16(13) != 0) return 0;
    constexpr std::uint32_t kSignBit = 0x80000000u;
    const std::uint32_t columns = grid.u32(31);
    const std::uint32_t angle = grid.u32(39);
    const std::uint32_t subdivision = grid.u32(43);
    const std::uint32_t raw[] = {grid.u32(51), grid.u32(60), grid.u32(64), grid.u32(68)};
    if (columns == 0 || (columns & kSignBit) != 0) return std::nullopt;
    if (std::ranges::any_of(raw, [](std::uint32_t v) { return (v & kSignBit) != 0; }))
        return std::nullopt;
    double unit = 1e-6;
    if (angle != 0) {
        if (subdivision == 0 || ((angle | subdivision) & kSignBit) != 0) return std::nullopt;
        unit = static_cast<double>(angle) / static_cast<double>(subdivision);
    }
    const double first = raw[0] * unit;
    const double last = raw[1] * unit;
    double dx = raw[2] * unit;
    const double dy = raw[3] * unit;
    // Resolution flags: a grid that gives only the j increment uses it for i too.
    if ((grid.u8(55) & 0x30) == 0x10) dx = dy;
    const double n = columns;
    double step = columns == 1   ? dx
                  : first > last ? (360.0 - (first - last)) / (n - 1)
                                 : (last - first) / (n - 1);
    if (step < 0 || std::fabs(step - dx) > 0.002) step = dx;
    const bool reaches_180 = first + step >= 180 || last - step >= 180;
    const bool closes_circle = !(step * n > 360) && std::fabs(360 - step * n) < step / 4;
    if (!reaches_180 || !closes_circle || first > 180) return 0;
    const double split = std::ceil((180 - first) / step);
    return split < n ? static_cast<std::uint64_t>(split) : 0;
}

// 2^E or 10^-D by repeated squaring in double precision, as GRIB2 decoders compute it.
double binary_power(double base, std::uint32_t exponent) {
    double result = 1.0;
    while (exponent != 0) {
        if (exponent & 1) result *= base;
        base *= base;
        exponent >>= 1;
    }
    return result;
}

// Rounds to single precision; beyond the largest float (and half its last place)
// the result is an infinity, as IEEE rounding gives, without the undefined cast.
float to_single(double value) {
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::fabs(value) >= kOverflow) return value > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(value);
}

template <typename Sample>
Sample sample_at(const std::uint8_t* row, std::size_t column) {
    if constexpr (sizeof(Sample) == 1) {
        return row[column];
    } else {
        return load_be16(row + 2 * column);
    }
}

// The separate arithmetic: the product is rounded to single precision before the
// sum. This file is built without contraction, so the compiler cannot fuse them.
template <typename Sample>
void scale_separate(const std::uint8_t* row, std::size_t columns, float scale, float offset,
                    double* out) {
    for (std::size_t c = 0; c < columns; ++c) {
        const float product = scale * static_cast<float>(sample_at<Sample>(row, c));
        out[c] = static_cast<double>(offset + product);
    }
}

template <typename Sample>
__attribute__((target("fma"))) void scale_fused_hardware(const std::uint8_t* row,
                                                         std::size_t columns, float scale,
                                                         float offset, double* out) {
    for (std::size_t c = 0; c < columns; ++c)
        out[c] = static_cast<double>(
            __builtin_fmaf(scale, static_cast<float>(sample_at<Sample>(row, c)), offset));
}

template <typename Sample>
void scale_fused_library(const std::uint8_t* row, std::size_t columns, float scale, float offset,
                         double* out) {
    for (std::size_t c = 0; c < columns; ++c)
        out[c] = static_cast<double>(
            std::fma(scale, static_cast<float>(sample_at<Sample>(row, c)), offset));
}

template <typename Sample>
void scale_rows(const std::vector<std::uint8_t>& samples, const PngField& field, bool fused,
                float scale, float offset, std::vector<double>& out) {
    static const bool hardware_fma = __builtin_cpu_supports("fma");
    const auto columns = static_cast<std::size_t>(field.columns);
    const auto rows = static_cast<std::size_t>(field.rows);
    const std::size_t stride = columns * sizeof(Sample);
    const auto split = columns == 0 ? 0 : static_cast<std::size_t>(field.split_column % columns);
    const auto scale_run = [&](const std::uint8_t* run, std::size_t count, double* target) {
        if (!fused) {
            scale_separate<Sample>(run, count, scale, offset, target);
        } else if (hardware_fma) {
            scale_fused_hardware<Sample>(run, count, scale, offset, target);
        } else {
            scale_fused_library<Sample>(run, count, scale, offset, target);
        }
    };
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t stored = field.layout == 1 ? rows - 1 - r : r;
        const std::uint8_t* row = samples.data() + stored * stride;
        double* target = out.data() + r * columns;
        // The stored columns from the split first, then those before it.
        scale_run(row + split * sizeof(Sample), columns - split, target);
        scale_run(row, split, target + (columns - split));
    }
}

struct ModeSlot {
    std::mutex mutex;
    PngMode mode = PngMode::undecided;
};

ModeSlot PNG_MODE;

}  // namespace

std::optional<GribPngFile> GribPngFile::scan(std::vector<std::uint8_t> bytes) {
    if (bytes.size() < kIndicatorLength) return std::nullopt;
    std::vector<PngField> fields;
    std::optional<std::uint64_t> split;
    std::uint64_t at = 0;
    while (bytes.size() - at >= kIndicatorLength) {
        std::uint64_t end = 0;
        const std::optional<ScannedMessage> message = scan_message(bytes, at, end);
        if (!message) return std::nullopt;
        if (fields.empty()) split = antimeridian_split(message->grid);
        fields.push_back(message->field);
        at = end;
    }
    if (at != bytes.size()) return std::nullopt;
    // A grid whose longitudes GDAL might read otherwise leaves the whole file to GDAL.
    if (!split) return std::nullopt;
    for (PngField& field : fields) {
        if (field.columns == fields.front().columns) field.split_column = *split;
    }
    if (std::ranges::none_of(fields, [](const PngField& f) { return f.decodable(); }))
        return std::nullopt;
    return GribPngFile(std::move(bytes), std::move(fields));
}

std::optional<GribPngFile> GribPngFile::read(const std::filesystem::path& path) {
    {
        std::ifstream head(path, std::ios::binary);
        char start[4] = {};
        if (!head.read(start, 4) || std::memcmp(start, "GRIB", 4) != 0) return std::nullopt;
    }
    auto bytes = decode::read_whole_file(path);
    if (!bytes) return std::nullopt;
    return scan(std::move(*bytes));
}

const PngField* GribPngFile::field(std::uint64_t band) const {
    if (band == 0 || band > fields_.size()) return nullptr;
    return &fields_[band - 1];
}

EncodeResult<std::vector<double>> GribPngFile::unpack(const PngField& field, bool fused) const {
    const auto failure = [](std::string_view reason) {
        return conversion_error("GRIB2 PNG field: {}", reason);
    };
    if (!field.decodable()) return failure("the field cannot be decoded natively");
    if (field.data_offset > bytes_.size() || field.data_length > bytes_.size() - field.data_offset)
        return failure("the field lies outside the file");
    const std::span<const std::uint8_t> data(bytes_.data() + field.data_offset,
                                             static_cast<std::size_t>(field.data_length));
    auto samples = png::decode_png(data, field.columns, field.rows, field.bits);
    if (!samples) return failure(samples.error());

    const double binary = field.binary_scale >= 0
                              ? binary_power(2.0, static_cast<std::uint32_t>(field.binary_scale))
                              : binary_power(0.5, static_cast<std::uint32_t>(-field.binary_scale));
    const double decimal =
        field.decimal_scale > 0
            ? binary_power(0.1, static_cast<std::uint32_t>(field.decimal_scale))
            : binary_power(10.0, static_cast<std::uint32_t>(-field.decimal_scale));
    const float d = to_single(decimal);
    const float scale = to_single(binary) * d;
    const float offset = field.reference * d;

    std::vector<double> values(static_cast<std::size_t>(field.columns * field.rows));
    if (field.bits == 8) {
        scale_rows<std::uint8_t>(*samples, field, fused, scale, offset, values);
    } else {
        scale_rows<std::uint16_t>(*samples, field, fused, scale, offset, values);
    }
    return values;
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 8) == 0);
}

PngMode png_mode() {
    const std::lock_guard lock(PNG_MODE.mutex);
    return PNG_MODE.mode;
}

void settle(PngMode mode) {
    const std::lock_guard lock(PNG_MODE.mutex);
    PNG_MODE.mode = mode;
}

PngMode calibrate(std::span<const double> gdal_values,
                  const EncodeResult<std::vector<double>>& fused,
                  const EncodeResult<std::vector<double>>& separate) {
    PngMode outcome = PngMode::gdal;
    if (fused) {
        const bool fused_matches = same_bits(gdal_values, *fused);
        const bool separate_matches = separate && same_bits(gdal_values, *separate);
        if (fused_matches && separate_matches) return PngMode::undecided;
        if (fused_matches) outcome = PngMode::fused;
        if (separate_matches) outcome = PngMode::separate;
    }
    settle(outcome);
    return outcome;
}

}  // namespace kiv
