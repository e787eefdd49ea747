#pragma once

// The one test-side builder of schemaVersion 3 metadata documents. The container
// builder, the writer fixtures and the store assembler each describe their document
// with these fields; numbers held as json::Value are written exactly as given, so
// an integer stays an integer and a float keeps its fraction.

#include <cstdint>
#include <string>
#include <vector>

#include "format/json.hpp"

namespace kiv::testing {

struct GridFields {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    json::Value first_longitude = -180.0;
    json::Value first_latitude = 90.0;
    json::Value longitude_step = 0.25;
    json::Value latitude_step = -0.25;
    bool wrap_longitude = false;
};

// One variable: identity, GRIB parameter (a null level field is written as null) and
// a linear codebook.
struct VariableFields {
    std::uint64_t numeric_id = 0;
    std::string id;
    std::string label;
    std::string unit = "K";
    std::uint64_t parameter_number = 0;
    int surface_type = 103;
    json::Value surface_scale_factor = 0;
    json::Value surface_scaled_value = 2;
    json::Value offset = -40.0;
    json::Value scale = 0.5;
    int maximum_code = 200;
    int nodata_code = 255;
};

struct DocumentFields {
    std::string model = "test";
    std::string product = "synthetic";
    std::string run_time = "2025-03-01T06:00:00Z";
    std::string profile = "quality";
    // Hourly axis: "frameStep" when every step is the same, else "frameOffsets".
    std::vector<std::uint16_t> frame_offsets;
    GridFields grid;
    std::vector<VariableFields> variables;
};

json::Value build_document(const DocumentFields& fields);

}  // namespace kiv::testing
