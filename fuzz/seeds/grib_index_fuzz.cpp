// Writes GRIB2 files of every indexed product template as the seed corpus of grib_index_fuzz.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/grib2_builder.hpp"

namespace {

using namespace kiv::testing;

// Opens the file in binary mode, so each byte is written unchanged and an existing file of that
// name is truncated; the stream closes when the function returns.
void write(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// One field's run of sections: the given product section, then the sections built by
// simple_representation, bitmap and data_section, with a payload of eight bytes of 0x5A.
Bytes field(const Bytes& product) {
    return concat({product, simple_representation(4), bitmap(), data_section(Bytes(8, 0x5A))});
}

Section aerosol_product() {
    // A product section written value by value at fixed octet offsets; 48 at offset 8 is the
    // template the file names "template48".
    Section s(4, 58);
    s.u16(8, 48).u8(10, 20).u8(11, 102).u16(12, 62000).u8(14, 0).u8(15, 6).u32(16, 20);
    s.u8(25, 7).u8(26, 9).u32(27, 545).u8(31, 9).u32(32, 565);
    s.u8(42, 1).u32(43, 3).u8(47, 10).u8(53, 255).u32(55, 0xFFFFFFFF);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // Identification and a 2 x 2 grid are shared by every message, so the seeds differ only in
    // their products.
    const Bytes head = concat({identification(2024, 5, 1, 6), lat_lon_grid(2, 2)});
    const Product0 t2m{
        .category = 0, .number = 0, .surface_type = 103, .surface_scaled = 2, .forecast = 6};
    write(dir, "template0", grib2_message(0, {head, field(product_template0(t2m))}));
    write(dir, "template8",
          grib2_message(0, {head, field(product_template8({.category = 1, .number = 8}, 2024, 5, 1,
                                                          12, 1, 6))}));
    write(dir, "template48", grib2_message(0, {head, field(aerosol_product())}));
    // Several fields follow one head in the first message, and the second message carries an
    // eight-byte section 2 and a second grid before its field.
    write(dir, "two_messages",
          concat({grib2_message(0, {head, field(product_template0(t2m)),
                                    field(product_template0(
                                        {.category = 3, .number = 1, .surface_type = 101}))}),
                  grib2_message(10, {head, Section(2, 8), lat_lon_grid(3, 1),
                                     field(product_template0({.category = 0, .number = 3}, 1))})}));
    return 0;
}
