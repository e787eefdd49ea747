// Bytes -> PNG-packed GRIB2 index and decoder. An input that starts like a PNG is
// also decoded on its own, with the size and depth its header claims and every
// chunk's CRC made right first, so that the fuzzer reaches inflate and the row
// filters without building GRIB2 around them or forging checksums.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "encode/input/grib2_bounds.hpp"
#include "encode/input/grib2_sections.hpp"
#include "encode/input/gribpng.hpp"
#include "encode/input/png.hpp"

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// The PNG with the CRC of every whole chunk after the signature recomputed.
std::vector<std::uint8_t> with_crcs(std::span<const std::uint8_t> png) {
    std::vector<std::uint8_t> out(png.begin(), png.end());
    for (std::size_t at = 8; out.size() - at >= 12;) {
        const std::uint64_t length = be32(out.data() + at);
        if (length > out.size() - at - 12) break;
        const auto end = static_cast<std::size_t>(at + 8 + length);
        const std::uint32_t crc = crc32(0, out.data() + at + 4, static_cast<uInt>(length + 4));
        for (int i = 0; i < 4; ++i) out[end + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        at = end + 4;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (size >= 25 && data[0] == 137) {
        const std::uint32_t columns = be32(data + 16);
        const std::uint32_t rows = be32(data + 20);
        auto samples = kiv::png::decode_png(with_crcs(bytes), columns, rows, data[24]);
        if (samples && samples->size() != std::size_t{columns} * rows * (data[24] / 8))
            __builtin_trap();
        return 0;
    }
    auto file = kiv::GribPngFile::scan(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (!file) return 0;
    // A build decodes only fields whose headers passed their bounds against the grid of its
    // first file; the decoders allocate what such a field declares.
    constexpr kiv::grib2::GridLimit limit{256, 256};
    kiv::grib2::MemorySource source(bytes);
    kiv::grib2::SectionReader reader(source);
    std::vector<bool> passed;
    for (;;) {
        auto field = reader.next();
        if (!field || !*field) break;
        passed.push_back(kiv::grib2::check_field_bounds(reader, **field, limit).has_value());
    }
    std::size_t band = 0;
    for (const kiv::PngField& field : file->fields()) {
        if (field.data_offset + field.data_length > size) __builtin_trap();
        if (field.split_column != 0 && field.split_column >= field.columns) __builtin_trap();
        const bool checked = band < passed.size() && passed[band];
        ++band;
        if (!checked || field.columns * field.rows > limit.width * limit.height) continue;
        for (bool fused : {true, false}) {
            auto values = file->unpack(field, fused);
            if (values && values->size() != field.columns * field.rows) __builtin_trap();
        }
    }
    return 0;
}
