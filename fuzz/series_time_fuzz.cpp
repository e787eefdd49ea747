// NetCDF series carry their times as text: the epoch of "time#units", band
// coordinates and fill values. Whatever the text, reading it must neither
// crash nor overflow, and an instant it yields must print back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encode/input/observation.hpp"
#include "format/utc.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto time = kiv::format::parse_iso(text)) {
        // The instant reads back the same through the run-time check.
        const kiv::MetadataMap metadata{{"NC_GLOBAL#forecast_reference_time", text}};
        require(kiv::check_reference_time(metadata, *time, "series.nc").has_value());
    }
    kiv::BandInfo band;
    band.band = 1;
    band.metadata["NETCDF_DIM_time"] = text;
    band.metadata["_FillValue"] = text;
    for (const std::int64_t unit : {1, 60, 3600, 86400}) {
        (void)kiv::band_time(band, kiv::UtcTime{}, unit, "series.nc");
    }
    (void)kiv::declares_nan_fill(band);
    return 0;
}
