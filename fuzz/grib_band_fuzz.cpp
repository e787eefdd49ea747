// GRIB band identification over arbitrary band metadata: the texts GDAL's GRIB
// driver copies out of a file (element, level names, comments, units, template
// values, times). The first byte picks the variable; the rest is split at '\n'
// into the metadata values in the order of kKeys, then the band description.
// Every rule, unit form, expression and time reader must answer without fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/variables.hpp"
#include "encode/input/band_match.hpp"
#include "encode/input/inspect.hpp"
#include "encode/input/unit_rules.hpp"

namespace {

constexpr std::string_view kKeys[] = {
    "GRIB_ELEMENT",
    "GRIB_SHORT_NAME",
    "GRIB_COMMENT",
    "GRIB_LEVEL",
    "GRIB_UNIT",
    "GRIB_DISCIPLINE",
    "GRIB_PDS_PDTN",
    "GRIB_PDS_TEMPLATE_ASSEMBLED_VALUES",
    "GRIB_VALID_TIME",
    "GRIB_REF_TIME",
    "GRIB_FORECAST_SECONDS",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto registry = kiv::variable_registry();
    const std::string id(registry[data[0] % registry.size()].id);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    kiv::BandInfo band;
    band.band = 1;
    std::vector<const char*> list;
    std::vector<std::string> entries;
    for (std::size_t i = 0; i <= std::size(kKeys); ++i) {
        const auto end = std::min(rest.find('\n'), rest.size());
        const std::string value(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (i == std::size(kKeys)) {
            band.description = value;
        } else {
            entries.push_back(std::string(kKeys[i]) + "=" + value);
        }
    }
    for (const std::string& entry : entries) list.push_back(entry.c_str());
    list.push_back(nullptr);
    band.metadata = kiv::string_list(list.data());

    (void)kiv::band_matches(id, band);
    const std::string unit = kiv::band_unit(band);
    (void)kiv::normalize_unit(unit);
    (void)kiv::compact_unit(unit);
    (void)kiv::precipitation_accumulation_is_mm(unit);
    (void)kiv::raster_expression(id, unit);
    (void)kiv::band_times(band, "fuzz.grib2");
    const kiv::BandTexts texts(band);
    if (const auto& values = texts.assembled_values()) (void)kiv::assembled_aerosol(*values);
    return 0;
}
