// Writes one field of each packing the bounds know (simple, complex, complex with
// spatial differencing, PNG), a field under a bitmap and a constant field, as the
// seed corpus of grib_bounds_fuzz.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/grib2_builder.hpp"

namespace {

using namespace kiv::testing;

void write(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes message(std::uint32_t columns, std::uint32_t rows, const Bytes& representation,
              const Bytes& map, const Bytes& payload) {
    return grib2_message(0, {identification(2024, 5, 1, 0), lat_lon_grid(columns, rows),
                             product_template0({.category = 3, .number = 0, .surface_type = 1}),
                             representation, map, data_section(payload)});
}

// Complex packing of 48 values in three groups of 16: reference values of 8 bits,
// widths of 4 bits over a reference of 2, lengths coded in 0 bits (all 16).
Bytes complex_field(std::uint16_t packing) {
    Section representation(5, packing == 3 ? 49 : 47);
    representation.u32(6, 48).u16(10, packing).u8(20, 8).u32(32, 3);
    representation.u8(36, 2).u8(37, 4).u32(38, 16).u8(42, 1).u32(43, 16).u8(47, 0);
    Bytes payload;
    if (packing == 3) {
        representation.u8(48, 1).u8(49, 2);
        payload = {0, 5, 0, 1};  // first value and minimum, two octets each
    }
    for (std::uint8_t reference : {10, 20, 30}) payload.push_back(reference);
    payload.insert(payload.end(), {0x12, 0x30});  // widths 2 + {1, 2, 3}
    payload.resize(payload.size() + (16 * 3 + 16 * 4 + 16 * 5) / 8, 0x5A);
    return message(8, 6, representation, bitmap(), payload);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    write(dir, "simple", simple_message(9, 5));
    write(dir, "complex", complex_field(2));
    write(dir, "spatial_differencing", complex_field(3));
    PngMessage png{.columns = 7, .rows = 4, .bits = 16};
    for (std::uint32_t i = 0; i < 28; ++i)
        png.samples.push_back(static_cast<std::uint16_t>(i * 977));
    write(dir, "png", png_message(png));
    Section map(6, 6 + 3);
    map.u8(6, 0).u8(7, 0xFF).u8(8, 0xF0).u8(9, 0);
    write(dir, "bitmap", message(6, 3, simple_representation(12, 8), map, Bytes(12, 7)));
    write(dir, "constant", message(6, 3, simple_representation(18, 0), bitmap(), {}));
    write(dir, "two_fields", concat({simple_message(3, 3), png_message(png)}));
    return 0;
}
