// Writes PNG-packed GRIB2 files (8 and 16 bits, rows north or south first, a
// global grid rewrapped at the antimeridian, an undecodable layout, a mix with
// simple packing) and bare PNG images as the seed corpus of grib_png_fuzz.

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

PngMessage field(std::uint32_t columns, std::uint32_t rows, std::uint8_t bits,
                 std::uint8_t scanning_mode) {
    PngMessage m{.columns = columns,
                 .rows = rows,
                 .bits = bits,
                 .reference = 273.0f,
                 .binary_scale = -2,
                 .decimal_scale = 1,
                 .scanning_mode = scanning_mode,
                 .samples = {},
                 .filters = every_filter()};
    for (std::uint32_t i = 0; i < columns * rows; ++i)
        m.samples.push_back(static_cast<std::uint16_t>(i * 977 % (bits == 8 ? 256 : 65536)));
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    write(dir, "png16_north", png_message(field(9, 5, 16, 0)));
    write(dir, "png8_south", png_message(field(7, 4, 8, 64)));
    // 360 columns of the builder's 1-degree grid close the circle: its rows are split.
    write(dir, "png16_global", png_message(field(360, 2, 16, 64)));
    write(dir, "mixed",
          concat({simple_message(3, 3), png_message(field(3, 3, 16, 128)),
                  png_message(field(3, 3, 8, 0))}));
    const PngMessage image = field(6, 4, 16, 0);
    write(dir, "bare_png16", grey_png(image.samples, 6, 4, 16, image.filters));
    const PngMessage small = field(5, 3, 8, 0);
    write(dir, "bare_png8", grey_png(small.samples, 5, 3, 8, small.filters));
    return 0;
}
