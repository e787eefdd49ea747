#pragma once

// The source catalogue: one static record per supported model or observation
// product. Records, and every list they borrow, are immutable and constant-initialised;
// lookups are pure, thread-safe and allocate only for messages and the hour list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/bounding_box.hpp"
#include "format/result.hpp"

namespace kiv {

// Up to hour `until`, the forecast hours advance by `step`.
struct ForecastSegment {
    std::int64_t until = 0;
    std::int64_t step = 0;
};

// A production grid and its tiling.
struct GridShape {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t tile_width = 0;
    std::uint64_t tile_height = 0;

    friend constexpr bool operator==(const GridShape&, const GridShape&) = default;
};

// Side files of a source. A family with a grid lies on its own grid; one without
// a grid only ships its variables in separate files on the primary grid.
struct FamilySpec {
    std::string_view name{};
    std::optional<GridShape> grid{};
    std::span<const std::string_view> variables{};
};

// Satellite band identity written into metadata (scaledValueOfCentralWaveNumber in m^-1).
struct SatelliteBand {
    std::string_view id{};
    std::uint32_t central_wave_number = 0;
    std::uint16_t satellite_series = 0;
    std::uint16_t satellite_number = 0;
    std::uint16_t instrument_type = 0;
};

// Mean and standard deviation of ln(turbulence index) on one pressure level (hPa).
struct CatCalibration {
    double mean = 0;
    std::uint64_t level = 0;
    double spread = 0;
};

// typeOfStatisticalProcessing (GRIB2 code table 4.10) reported for a variable of a source.
struct StatisticalOverride {
    std::string_view variable{};
    std::uint8_t code = 0;
};

// Observation-series parameters; `second` is the time quantum in seconds.
struct ObservationParams {
    std::optional<std::int64_t> first{};
    std::optional<std::int64_t> second{};
};

struct SourceSpec {
    std::string_view id{};       // the build's `model` argument
    std::string_view dataset{};  // label for the manifest and messages
    std::string_view product{};  // product token of the manifest and latest pointer
    std::span<const ForecastSegment> schedule{};
    std::span<const std::int32_t> extended_cycles{};  // cycle hours (UTC) of the extended schedule
    std::span<const ForecastSegment> extended_schedule{};
    std::span<const std::string_view> variables{};  // registry ids the files carry
    std::span<const FamilySpec> families{};
    std::span<const std::string_view> analysis_absent{};  // missing from the hour-0 file
    std::span<const StatisticalOverride> statistical_overrides{};
    std::span<const SatelliteBand> bands{};
    std::span<const std::string_view> scalar_bundles{};
    std::span<const std::string_view> vector_bundles{};
    std::span<const std::string_view> composite_bundles{};
    std::span<const std::string_view> volume_bundles{};
    std::span<const std::uint64_t> ladder{};  // decimation factors of the reduced variants
    std::span<const CatCalibration> cat_calibration{};
    std::optional<std::string_view> latest_file{};
    std::uint64_t bucket_hours = 6;
    std::int64_t first_hour = 0;
    GridShape grid{};
    std::optional<std::string_view> series_name{};
    ObservationParams observation_params{};
    std::optional<std::uint64_t> thin_factor{};
    std::span<const std::string_view> required_bundles{};
    std::optional<BoundingBox> bbox{};
    std::optional<double> resample_step{};  // degrees, Lambert conformal sources only
    bool precipitation_from_accumulation = false;
    bool precipitation_from_average = false;
    bool interval_precipitation = false;
    bool observation = false;
    bool netcdf_series = false;
};

// Every source, in catalogue order (19 records).
std::span<const SourceSpec> source_catalogue();

// The raw precipitation forms a run may carry, in the order a build prefers them: the
// first one read becomes the prate bundle.
std::span<const std::string_view> precipitation_sources();

// Whether a published bundle gets a poster: geopotential heights and sea-level pressure
// make no picture worth the bytes.
bool has_poster(std::string_view bundle);

// The record of `id`, or nullptr.
const SourceSpec* find_source(std::string_view id);
// The record of `id`, or "unsupported model: {}".
format::Result<const SourceSpec*> source_spec(std::string_view id);

// The source's grid, or with a family name the grid of the family of that name that
// has one; otherwise "{} has no {} grid family".
format::Result<GridShape> family_grid(const SourceSpec& spec,
                                      std::optional<std::string_view> family);

// The forecast hours first_hour .. last_hour of a cycle, or a message naming the
// schedule when last_hour is not on it.
format::Result<std::vector<std::int64_t>> forecast_hours(const SourceSpec& spec,
                                                         std::int64_t last_hour,
                                                         std::uint8_t cycle_hour);

// The family's file of the same frame: a subdirectory named after the family, next
// to the main file. Without a family the path itself.
std::filesystem::path family_frame_path(const std::filesystem::path& path,
                                        std::optional<std::string_view> family);

}  // namespace kiv
