#include "encode/input/gribpng.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "encode/input/grib2_ccsds_unpack.hpp"
#include "encode/input/grib2_grid_unpack.hpp"
#include "encode/input/grib2_latlon_grid.hpp"
#include "encode/input/grib2_sections.hpp"
#include "encode/input/png.hpp"
#include "format/result.hpp"

namespace kiv {

using grib2::load_be16;
using grib2::load_be32;
using grib2::load_be64;

namespace {

constexpr std::uint64_t kIndicatorLength = 16;
// Every octet the index reads of sections 3, 5 and 6 lies in their first 72.
constexpr std::size_t kHeadLength = 72;
// The packing of a field whose representation section is too short to name one.
constexpr std::uint16_t kNoPacking = 0xFFFF;

bool magic(const std::uint8_t* p, const char (&text)[5]) {
    return std::memcmp(p, text, 4) == 0;
}

// The first octets of a section, copied out of the file.
struct SectionAt {
    std::array<std::uint8_t, kHeadLength> octets{};
    std::uint64_t length = 0;  // of the whole section; 0 when the message has none
    std::uint64_t held = 0;    // octets copied: min(length, kHeadLength)
    std::uint64_t offset = 0;  // in the file

    bool present() const { return length != 0; }
    bool reaches(std::uint64_t octet) const { return octet <= held; }
    std::uint8_t u8(std::uint64_t octet) const { return octets[octet - 1]; }
    std::uint16_t u16(std::uint64_t octet) const { return load_be16(&octets[octet - 1]); }
    std::uint32_t u32(std::uint64_t octet) const { return load_be32(&octets[octet - 1]); }
};

// The field of one message's last grid, representation and bitmap sections and its
// data section at `data_offset`, `data_length` octets long.
PngField describe(const SectionAt& grid, const SectionAt& representation, const SectionAt& bitmap,
                  std::uint64_t data_offset, std::uint64_t data_length) {
    PngField field;
    field.data_offset = data_offset + 5;
    field.data_length = data_length - 5;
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
    field.packing = representation.reaches(11) ? representation.u16(10) : kNoPacking;
    field.values = representation.reaches(9) ? representation.u32(6) : 0;
    std::copy_n(representation.octets.begin(),
                std::min<std::uint64_t>(representation.held, field.representation.size()),
                field.representation.begin());
    const bool png_packed =
        field.png() && representation.reaches(21) && (field.bits == 8 || field.bits == 16);
    const bool grid_packed = (field.packing == 0 && representation.reaches(20)) ||
                             (field.packing == 2 && representation.reaches(47)) ||
                             (field.packing == 3 && representation.reaches(49)) ||
                             (field.packing == 42 && representation.reaches(25));
    const bool no_bitmap = bitmap.reaches(6) && bitmap.u8(6) == 255;
    // A bitmap of this message; one defined by an earlier message is left to GDAL.
    if (bitmap.reaches(6) && bitmap.u8(6) == 0 && bitmap.length > 6) {
        field.bitmap_offset = bitmap.offset + 6;
        field.bitmap_length = bitmap.length - 6;
    }
    const bool decodable = regular_grid && ((png_packed && no_bitmap) ||
                                            (grid_packed && (no_bitmap || field.has_bitmap())));
    field.layout = !decodable ? 2 : grid.u8(72) == 64 ? 1 : 0;
    return field;
}

// Where the index reads a file from: its bytes in memory, or the open file itself,
// read at the offsets asked for, so that the data sections, most of a GRIB2 file, are
// read only for the fields that are decoded.
struct ByteSource {
    std::span<const std::uint8_t> memory;
    int descriptor = -1;  // read from here when not in memory
    std::uint64_t size = 0;

    // Copies out.size() bytes from `offset`; false when they cannot all be read.
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const {
        if (offset > size || out.size() > size - offset) return false;
        if (descriptor < 0) {
            std::memcpy(out.data(), memory.data() + offset, out.size());
            return true;
        }
        for (std::size_t done = 0; done < out.size();) {
            const ::ssize_t count = ::pread(descriptor, out.data() + done, out.size() - done,
                                            static_cast<::off_t>(offset + done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }
};

struct ScannedMessage {
    PngField field;
    SectionAt grid;  // the last section 3, if any
};

// One message from `at`: its field, or nothing when the message breaks a rule of the
// index or cannot be read.
std::optional<ScannedMessage> scan_message(const ByteSource& source, std::uint64_t at,
                                           std::uint64_t& message_end) {
    std::uint8_t indicator[kIndicatorLength];
    if (!source.read(at, indicator)) return std::nullopt;
    if (!magic(indicator, "GRIB") || indicator[7] != 2) return std::nullopt;
    const std::uint64_t total = load_be64(indicator + 8);
    if (total < 20 || total > source.size - at) return std::nullopt;
    message_end = at + total;

    ScannedMessage message;
    SectionAt product, representation, bitmap, head;
    std::uint64_t data_offset = 0, data_length = 0;
    int data_sections = 0;
    for (std::uint64_t q = at + kIndicatorLength; message_end - q >= 4;) {
        // One read takes the section's header and, for the small sections, all the
        // index needs of them.
        head.held = std::min<std::uint64_t>(kHeadLength, message_end - q);
        if (!source.read(q, std::span(head.octets).first(head.held))) return std::nullopt;
        if (magic(head.octets.data(), "7777")) break;
        head.length = load_be32(head.octets.data());
        if (head.length < 5 || head.length > message_end - q) return std::nullopt;
        head.held = std::min(head.held, head.length);
        head.offset = q;
        switch (head.octets[4]) {
            case 3:
                message.grid = head;
                break;
            case 4:
                product = head;
                break;
            case 5:
                representation = head;
                break;
            case 6:
                bitmap = head;
                break;
            case 7:
                data_offset = q;
                data_length = head.length;
                ++data_sections;
                break;
            default:
                break;
        }
        q += head.length;
    }
    if (data_sections != 1 || !message.grid.present() || !representation.present() ||
        !bitmap.present())
        return std::nullopt;
    message.field = describe(message.grid, representation, bitmap, data_offset, data_length);
    message.field.discipline = indicator[6];
    if (product.reaches(10)) message.field.category = product.u8(10);
    return message;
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

// Grid point values from their stored order to GDAL's, in place: rows north first,
// columns from the split.
void arrange_rows(const PngField& field, std::span<double> values) {
    const auto columns = static_cast<std::size_t>(field.columns);
    const auto rows = static_cast<std::size_t>(field.rows);
    if (field.layout == 1) {
        for (std::size_t r = 0; r < rows / 2; ++r)
            std::swap_ranges(values.begin() + r * columns, values.begin() + (r + 1) * columns,
                             values.begin() + (rows - 1 - r) * columns);
    }
    const auto split = columns == 0 ? 0 : static_cast<std::size_t>(field.split_column % columns);
    if (split == 0) return;
    for (std::size_t r = 0; r < rows; ++r) {
        const auto row = values.begin() + r * columns;
        std::rotate(row, row + split, row + columns);
    }
}

struct ModeSlot {
    std::mutex mutex;
    PngMode mode = PngMode::undecided;
};

ModeSlot PNG_MODE;
ModeSlot GRID_MODE;

ModeSlot& slot_of(Decoder decoder) {
    return decoder == Decoder::png ? PNG_MODE : GRID_MODE;
}

// The fields of every message of `source` and the raster of the first one's grid, or
// nothing when the file has no index.
struct IndexedFields {
    std::vector<PngField> fields;
    std::optional<grib2::LatLonRaster> raster;
};
std::optional<IndexedFields> index_fields(const ByteSource& source) {
    if (source.size < kIndicatorLength) return std::nullopt;
    IndexedFields index;
    std::vector<PngField>& fields = index.fields;
    std::optional<std::uint64_t> split;
    std::uint64_t at = 0;
    while (source.size - at >= kIndicatorLength) {
        std::uint64_t end = 0;
        const std::optional<ScannedMessage> message = scan_message(source, at, end);
        if (!message) return std::nullopt;
        if (fields.empty()) {
            const auto grid = std::span(message->grid.octets).first(message->grid.held);
            split = grib2::antimeridian_split(grid);
            index.raster = grib2::latlon_raster(grid);
        }
        fields.push_back(message->field);
        at = end;
    }
    if (at != source.size) return std::nullopt;
    // A grid whose longitudes GDAL might read otherwise leaves the whole file to GDAL.
    if (!split) return std::nullopt;
    for (PngField& field : fields) {
        if (field.columns == fields.front().columns) field.split_column = *split;
    }
    if (std::ranges::none_of(fields, [](const PngField& f) { return f.decodable(); }))
        return std::nullopt;
    return index;
}

}  // namespace

std::optional<GribPngFile> GribPngFile::scan(std::vector<std::uint8_t> bytes) {
    auto index = index_fields(ByteSource{.memory = bytes, .descriptor = -1, .size = bytes.size()});
    if (!index) return std::nullopt;
    return GribPngFile(std::move(bytes), nullptr, std::move(index->fields), index->raster);
}

std::optional<GribPngFile> GribPngFile::read(const std::filesystem::path& path) {
    auto file =
        std::make_shared<const format::FileDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status{};
    if (file->get() < 0 || ::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    const ByteSource source{.memory = {},
                            .descriptor = file->get(),
                            .size = static_cast<std::uint64_t>(status.st_size)};
    std::uint8_t start[4];
    if (!source.read(0, start) || !magic(start, "GRIB")) return std::nullopt;
    auto index = index_fields(source);
    if (!index) return std::nullopt;
    return GribPngFile({}, std::move(file), std::move(index->fields), index->raster);
}

const PngField* GribPngFile::field(std::uint64_t band) const {
    if (band == 0 || band > fields_.size()) return nullptr;
    return &fields_[band - 1];
}

EncodeResult<std::vector<double>> GribPngFile::unpack(const PngField& field, bool fused) const {
    std::vector<double> values;
    KIV_TRY(unpack(field, fused, values));
    return values;
}

std::optional<std::span<const std::uint8_t>> GribPngFile::bytes_at(
    std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& scratch) const {
    if (file_ == nullptr) {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return std::nullopt;
        return std::span(bytes_).subspan(static_cast<std::size_t>(offset),
                                         static_cast<std::size_t>(length));
    }
    // A file read from disk is read again here, for this field's data only; one that
    // has shrunk since the scan no longer holds the field.
    const ByteSource source{.memory = {}, .descriptor = file_->get(), .size = UINT64_MAX};
    if (length > SIZE_MAX) return std::nullopt;
    scratch.resize(static_cast<std::size_t>(length));
    if (!source.read(offset, scratch)) return std::nullopt;
    return scratch;
}

EncodeResult<void> GribPngFile::unpack(const PngField& field, bool fused,
                                       std::vector<double>& values) const {
    return field.png() ? unpack_png(field, fused, values) : unpack_grid(field, fused, values);
}

EncodeResult<void> GribPngFile::unpack_grid(const PngField& field, bool fused,
                                            std::vector<double>& values) const {
    const auto failure = [](std::string_view reason) {
        return conversion_error("GRIB2 field: {}", reason);
    };
    if (!field.decodable()) return failure("the field cannot be decoded natively");
    std::vector<std::uint8_t> scratch;
    const auto data = bytes_at(field.data_offset, field.data_length, scratch);
    if (!data) return failure("the field lies outside the file");
    const std::uint64_t points = field.columns * field.rows;
    if (field.values > points || (!field.has_bitmap() && field.values != points))
        return failure(fmt::format("{} values packed for {} grid points", field.values, points));
    const auto packed = static_cast<std::size_t>(field.values);
    const auto spread = [&](std::span<double> cells) -> EncodeResult<void> {
        if (!field.has_bitmap()) return {};
        const auto bitmap = bytes_at(field.bitmap_offset, field.bitmap_length, scratch);
        if (!bitmap) return failure("the field lies outside the file");
        if (auto spread = grib2::spread_over_bitmap(*bitmap, cells, packed); !spread)
            return failure(spread.error());
        return {};
    };
    // Decoded in their stored order into the values themselves, then spread over the bitmap
    // and arranged there: no second copy of the field. CCSDS values are ecCodes' doubles; the
    // other packings' are GDAL's floats, widened.
    values.resize(static_cast<std::size_t>(points));
    const std::span<double> cells(values);
    const auto arithmetic = fused ? grib2::Arithmetic::fused : grib2::Arithmetic::separate;
    if (auto unpacked =
            field.packing == 42
                ? grib2::unpack_ccsds_values(field.representation, *data, cells.first(packed))
                : grib2::unpack_grid_values(field.representation, *data, arithmetic,
                                            cells.first(packed));
        !unpacked)
        return failure(unpacked.error());
    KIV_TRY(spread(cells));
    arrange_rows(field, cells);
    return {};
}

EncodeResult<void> GribPngFile::unpack_png(const PngField& field, bool fused,
                                           std::vector<double>& values) const {
    const auto failure = [](std::string_view reason) {
        return conversion_error("GRIB2 PNG field: {}", reason);
    };
    if (!field.decodable()) return failure("the field cannot be decoded natively");
    std::vector<std::uint8_t> scratch;
    const auto found = bytes_at(field.data_offset, field.data_length, scratch);
    if (!found) return failure("the field lies outside the file");
    const std::span<const std::uint8_t> data = *found;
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

    values.resize(static_cast<std::size_t>(field.columns * field.rows));
    if (field.bits == 8) {
        scale_rows<std::uint8_t>(*samples, field, fused, scale, offset, values);
    } else {
        scale_rows<std::uint16_t>(*samples, field, fused, scale, offset, values);
    }
    return {};
}

bool converts_like_gdal(const PngField& field) {
    // GDAL names more fields Celsius than it converts (land surface temperatures keep
    // their Kelvin values): only the meteorological temperatures are converted here.
    const bool temperature = field.discipline == 0 && field.category == 0;
    const bool substitutes = field.packing != 0 && field.representation[22] != 0;
    return temperature && field.decodable() && !field.png() && !field.ccsds() && !substitutes;
}

void kelvin_to_celsius_like_gdal(const PngField& field, std::span<double> values) {
    constexpr double kMissing = grib2::kBitmapMissing;
    if (!field.has_bitmap()) {
        for (double& v : values) v -= 273.15;
        return;
    }
    for (double& v : values) v = v == kMissing ? v : v - 273.15;
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 8) == 0);
}

PngMode png_mode(Decoder decoder) {
    ModeSlot& slot = slot_of(decoder);
    const std::lock_guard lock(slot.mutex);
    return slot.mode;
}

void settle(PngMode mode, Decoder decoder) {
    ModeSlot& slot = slot_of(decoder);
    const std::lock_guard lock(slot.mutex);
    slot.mode = mode;
}

PngMode calibrate(std::span<const double> gdal_values, std::span<const double> fused,
                  std::span<const double> separate, Decoder decoder) {
    const bool fused_matches = same_bits(gdal_values, fused);
    const bool separate_matches = same_bits(gdal_values, separate);
    // Grid point packings scale by a power of two, which rounds nothing: their two
    // arithmetics part only where a product leaves the range of floats, so a band that
    // both reproduce settles the separate one, the arithmetic GDAL's source writes.
    if (fused_matches && separate_matches && decoder == Decoder::grid) {
        settle(PngMode::separate, decoder);
        return PngMode::separate;
    }
    if (fused_matches && separate_matches) return PngMode::undecided;
    const PngMode outcome = fused_matches      ? PngMode::fused
                            : separate_matches ? PngMode::separate
                                               : PngMode::gdal;
    settle(outcome, decoder);
    return outcome;
}

}  // namespace kiv
