// The inspectors of per-lead GRIB2 inputs, kept apart from frame preparation
// so that its threading is testable without GDAL.

#include "encode/driver/frames.hpp"
#include "encode/input/gribindex.hpp"
#include "encode/input/inspect.hpp"
#include "encode/input/unit_rules.hpp"

namespace kiv {

FrameInspectors grib_inspectors(std::span<const StatisticalOverride> overrides) {
    return {[overrides](const std::filesystem::path& path, std::span<const std::string> ids,
                        std::span<const std::string> optional_ids) {
                return inspect_grib_fast(path, ids, optional_ids, overrides);
            },
            [overrides](const std::filesystem::path& path, std::span<const std::string> ids,
                        std::span<const std::string> optional_ids) {
                return inspect_grib_multi(path, ids, optional_ids, overrides);
            },
            raster_expression};
}

EncodeResult<std::vector<Frame>> prepare_frames_all(
    const FramePreparation& preparation, std::span<const StatisticalOverride> overrides) {
    return prepare_frames(preparation, grib_inspectors(overrides));
}

}  // namespace kiv
