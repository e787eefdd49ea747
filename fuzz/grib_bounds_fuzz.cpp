// Bytes -> the bounds of every field's headers, then the native decoding of the
// fields that pass them, as a build decodes only those. Checking reads only headers
// and descriptors, so whatever a field declares, nothing here may read past the
// input or allocate by a count it has not checked; a field that passes keeps the
// reader walking to the next one, and decodes to one value per grid point or fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "encode/input/grib2_bounds.hpp"
#include "encode/input/grib2_sections.hpp"
#include "encode/input/gribpng.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The grid of the first field's message bounds the rest, as a build's first file does.
    constexpr kiv::grib2::GridLimit limit{64, 64};
    kiv::grib2::MemorySource source(bytes);
    kiv::grib2::SectionReader reader(source);
    std::uint64_t bands = 0;
    std::vector<std::uint64_t> passed;
    for (;;) {
        auto field = reader.next();
        if (!field || !*field) break;
        ++bands;
        if (kiv::grib2::check_field_bounds(reader, **field, limit)) passed.push_back(bands);
    }
    if (auto index =
            kiv::GribPngFile::scan(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) {
        for (const std::uint64_t band : passed) {
            const kiv::PngField* field = index->field(band);
            if (field == nullptr || !field->decodable() || field->png() ||
                field->columns * field->rows > limit.width * limit.height)
                continue;
            for (const bool fused : {false, true}) {
                auto values = index->unpack(*field, fused);
                if (values && values->size() != field->columns * field->rows) __builtin_trap();
            }
        }
    }
    // Asking for every band at once walks the same fields once.
    std::vector<std::uint64_t> wanted;
    for (std::uint64_t band = 1; band <= bands + 1; ++band) wanted.push_back(band);
    kiv::grib2::MemorySource again(bytes);
    for (const auto& [band, reason] : kiv::grib2::bands_out_of_bounds(again, wanted, limit)) {
        if (band == 0 || band > bands + 1 || reason.empty()) __builtin_trap();
    }
    return 0;
}
