// Bytes -> GRIB2 section reader and fast header index. Any input must end in field
// records or a message; every section a field names must lie inside the input.

#include <cstddef>
#include <cstdint>
#include <span>

#include "encode/input/grib2_sections.hpp"
#include "encode/input/gribindex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    {
        kiv::grib2::MemorySource source(bytes);
        kiv::grib2::SectionReader reader(source);
        for (;;) {
            auto field = reader.next();
            if (!field || !*field) break;
            for (const auto span :
                 {(*field)->grid, (*field)->representation, (*field)->bitmap, (*field)->data}) {
                if (span.offset + span.length > size) __builtin_trap();
                auto section = reader.section_bytes(span);
                if (!section || section->size() != span.length) __builtin_trap();
            }
            (void)kiv::read_field_record(**field, "fuzz.grib2");
        }
    }
    kiv::grib2::MemorySource source(bytes);
    auto records = kiv::index_grib_fields(source, "fuzz.grib2");
    if (records) {
        for (const auto& record : *records) {
            for (const auto& row : kiv::variable_registry()) (void)kiv::matching_unit(row, record);
        }
    }
    return 0;
}
