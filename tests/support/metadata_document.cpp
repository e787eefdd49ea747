/*
 * Builds a schemaVersion 3 metadata document from DocumentFields for tests. build_document writes
 * the top-level identity strings and then hands the time axis, the grid and each variable to one
 * helper apiece, so every block is built in one place. Keys whose values the fields do not supply
 * are fixed here: one hour per time unit, a row-major grid read north to south and west to east,
 * parameter discipline and category 0, and a linear codebook starting at code 0.
 */
#include "support/metadata_document.hpp"

#include <algorithm>
#include <span>

namespace kiv::testing {

namespace {

// The axis becomes "frameStep" when the gaps between offsets have at most one distinct value, else
// the full "frameOffsets" list. For offsets {0,1,2,3} the gaps are {1,1,1}, which reduce to {1},
// giving frameStep 1. For {0,1,3} the gaps reduce to {1,2}, so the list is written. An empty or
// one-entry axis has no gaps and gets frameStep 1; an empty one also gets firstFrameOffset 0.
json::Value time_block(std::span<const std::uint16_t> offsets) {
    json::Value time = json::Value::object();
    time["unitSeconds"] = 3600;
    time["firstFrameOffset"] = offsets.empty() ? 0 : offsets.front();
    time["frameCount"] = offsets.size();
    std::vector<int> steps;
    for (std::size_t i = 1; i < offsets.size(); ++i) steps.push_back(offsets[i] - offsets[i - 1]);
    // unique only removes adjacent repeats, so the gaps are sorted first; the remaining size is
    // the number of distinct steps.
    std::ranges::sort(steps);
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    if (steps.size() > 1)
        time["frameOffsets"] = json::Array(offsets.begin(), offsets.end());
    else
        time["frameStep"] = steps.empty() ? 1 : steps.front();
    return time;
}

json::Value grid_block(const GridFields& fields) {
    json::Value grid = json::Value::object();
    grid["width"] = fields.width;
    grid["height"] = fields.height;
    grid["layout"] = "row-major";
    grid["rowOrder"] = "north-to-south";
    grid["columnOrder"] = "west-to-east";
    grid["firstLongitude"] = fields.first_longitude;
    grid["firstLatitude"] = fields.first_latitude;
    grid["longitudeStep"] = fields.longitude_step;
    grid["latitudeStep"] = fields.latitude_step;
    grid["wrapLongitude"] = fields.wrap_longitude;
    return grid;
}

// The parameter and quantization objects are built first and moved into the variable afterwards,
// so the variable's keys are written in a fixed order.
json::Value variable_block(const VariableFields& fields) {
    json::Value parameter = json::Value::object();
    parameter["discipline"] = 0;
    parameter["parameterCategory"] = 0;
    parameter["parameterNumber"] = fields.parameter_number;
    parameter["typeOfFirstFixedSurface"] = fields.surface_type;
    parameter["scaleFactorOfFirstFixedSurface"] = fields.surface_scale_factor;
    parameter["scaledValueOfFirstFixedSurface"] = fields.surface_scaled_value;
    json::Value quantization = json::Value::object();
    quantization["type"] = "linear";
    quantization["offset"] = fields.offset;
    quantization["scale"] = fields.scale;
    quantization["minimumCode"] = 0;
    quantization["maximumCode"] = fields.maximum_code;
    quantization["nodataCode"] = fields.nodata_code;
    json::Value variable = json::Value::object();
    variable["numericId"] = fields.numeric_id;
    variable["id"] = fields.id;
    variable["label"] = fields.label;
    variable["unit"] = fields.unit;
    variable["parameter"] = std::move(parameter);
    variable["quantization"] = std::move(quantization);
    return variable;
}

}  // namespace

json::Value build_document(const DocumentFields& fields) {
    json::Value document = json::Value::object();
    document["schemaVersion"] = 3;
    document["model"] = fields.model;
    document["product"] = fields.product;
    document["runTime"] = fields.run_time;
    document["profile"] = fields.profile;
    document["time"] = time_block(fields.frame_offsets);
    document["grid"] = grid_block(fields.grid);
    // Variables keep the order of fields.variables, and each gets its own block.
    json::Value variables = json::Value::array();
    for (const VariableFields& variable : fields.variables)
        variables.push_back(variable_block(variable));
    document["variables"] = std::move(variables);
    return document;
}

}  // namespace kiv::testing
