// Bytes -> the bounds of every field's headers. Checking reads only headers and
// descriptors, so whatever a field declares, nothing here may read past the input
// or allocate by a count it has not checked; a field that passes keeps the reader
// walking to the next one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "encode/input/grib2_bounds.hpp"
#include "encode/input/grib2_sections.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The grid of the first field's message bounds the rest, as a build's first file does.
    constexpr kiv::grib2::GridLimit limit{64, 64};
    kiv::grib2::MemorySource source(bytes);
    kiv::grib2::SectionReader reader(source);
    std::uint64_t bands = 0;
    for (;;) {
        auto field = reader.next();
        if (!field || !*field) break;
        ++bands;
        (void)kiv::grib2::check_field_bounds(reader, **field, limit);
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
