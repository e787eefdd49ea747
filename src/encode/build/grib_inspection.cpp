// The inspectors of per-lead GRIB2 inputs, kept apart from frame preparation
// so that its threading is testable without GDAL.

#include "encode/build/frames.hpp"
#include "encode/input/gribindex.hpp"
#include "encode/input/inspect.hpp"
#include "encode/input/unit_rules.hpp"

namespace kiv {

FrameInspectors grib_inspectors() {
    return {inspect_grib_fast, inspect_grib_multi, raster_expression};
}

EncodeResult<std::vector<Frame>> prepare_frames_all(const FramePreparation& preparation) {
    return prepare_frames(preparation, grib_inspectors());
}

}  // namespace kiv
