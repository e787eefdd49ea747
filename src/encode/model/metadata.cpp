/*
 * Builds a bundle's JSON metadata document from catalog lookups and from the run, time, grid and
 * codebook data the caller passes in. build_metadata writes the top-level keys, passes the frame
 * offsets to time_metadata, and calls variable_metadata once per id in order. variable_metadata
 * looks up the variable's catalog row and assembles the parameter, optional band, producer and
 * aerosol blocks, then the quantization block from the codebook set. Each failure (an unknown
 * variable, a missing or mismatched producer stamp, a failed codebook lookup) returns at once
 * through KIV_ASSIGN_OR_RETURN, so no partial document is returned.
 */
#include "encode/model/metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/sources.hpp"
#include "encode/catalog/variables.hpp"
#include "encode/model/grid.hpp"
#include "format/utc.hpp"

namespace kiv {
namespace {

using json::Value;

// The GRIB2 parameter identity; the fixed surface as (scale factor, scaled value)
// with the fewest decimals that express it, or two nulls without one.
EncodeResult<Value> parameter_metadata(const VariableSpec& row, const SourceSpec& source) {
    Value parameter = Value::object();
    parameter["discipline"] = row.identity.discipline;
    parameter["parameterCategory"] = row.identity.parameter_category;
    parameter["parameterNumber"] = row.identity.parameter_number;
    parameter["typeOfFirstFixedSurface"] = row.identity.surface_type;
    if (row.identity.surface_value) {
        KIV_ASSIGN_OR_RETURN(const auto scaled,
                             encode_result(scaled_surface_value(*row.identity.surface_value)));
        parameter["scaleFactorOfFirstFixedSurface"] = std::int64_t{scaled.scale_factor};
        parameter["scaledValueOfFirstFixedSurface"] = scaled.scaled_value;
    } else {
        parameter["scaleFactorOfFirstFixedSurface"] = nullptr;
        parameter["scaledValueOfFirstFixedSurface"] = nullptr;
    }
    const auto& overrides = source.statistical_overrides;
    // Only the first override whose variable matches is used. When there is none, the key is left
    // out rather than written as null.
    const auto statistics = std::ranges::find(overrides, row.id, &StatisticalOverride::variable);
    if (statistics != overrides.end()) parameter["typeOfStatisticalProcessing"] = statistics->code;
    return parameter;
}

Value band_metadata(const SatelliteBand& band) {
    Value block = Value::object();
    block["satelliteSeries"] = band.satellite_series;
    block["satelliteNumber"] = band.satellite_number;
    block["instrumentType"] = band.instrument_type;
    // A scale factor of zero publishes central_wave_number exactly as stored, with no power of ten
    // applied.
    block["scaleFactorOfCentralWaveNumber"] = 0;
    block["scaledValueOfCentralWaveNumber"] = band.central_wave_number;
    return block;
}

EncodeResult<Value> producer_metadata(std::string_view variable_id, std::string_view required,
                                      std::span<const ProducerStamp> stamps) {
    // Only the first stamp for the variable is compared, so if it names another producer the
    // variable is refused even when a later stamp matches. A variable with no stamp at all is
    // refused the same way.
    const auto stamp = std::ranges::find(stamps, variable_id, &ProducerStamp::variable_id);
    if (stamp == stamps.end() || stamp->producer_id != required) {
        return conversion_error("{} must be stamped by producer '{}' to be written", variable_id,
                                required);
    }
    Value block = Value::object();
    block["id"] = stamp->producer_id;
    block["version"] = stamp->producer_version;
    return block;
}

// The code of the codebook's largest value; saturating, so a range that needs
// more codes than a u16 holds still gives a valid code.
std::uint64_t linear_maximum_code(const LinearCodebook& linear) {
    // Rounds half up to the nearest code: with offset 0, scale 0.3 and maximum 100 the quotient is
    // 333.33, and adding 0.5 then flooring gives 333.
    const double code = std::floor((linear.maximum - linear.offset) / linear.scale + 0.5);
    if (!(code > 0)) return 0;  // also NaN
    // Clamping to the u32 range first keeps the cast below defined for huge quotients; the second
    // clamp then caps the code at 65535.
    const double saturated = std::min(code, double{std::numeric_limits<std::uint32_t>::max()});
    return std::min<std::uint64_t>(65535, static_cast<std::uint32_t>(saturated));
}

}  // namespace

Value quantization_metadata(const Codebook& codebook) {
    Value block = Value::object();
    if (const auto* linear = std::get_if<LinearCodebook>(&codebook.kind())) {
        block["type"] = "linear";
        block["offset"] = linear->offset;
        block["scale"] = linear->scale;
        // Linear codes start at zero. The log1p branch instead reserves zero for zeroCode and
        // starts real values at 1.
        block["minimumCode"] = 0;
        block["maximumCode"] = linear_maximum_code(*linear);
        block["nodataCode"] = linear->nodata_code;
    } else {
        // Any codebook kind other than linear is read as Log1pCodebook; std::get throws
        // std::bad_variant_access if the variant holds anything else.
        const auto& log1p = std::get<Log1pCodebook>(codebook.kind());
        block["type"] = "log1p";
        block["trace"] = log1p.trace;
        block["scale"] = log1p.scale;
        block["maximum"] = log1p.maximum;
        block["minimumCode"] = 1;
        block["maximumCode"] = log1p.maximum_code;
        block["zeroCode"] = 0;
        block["overflowCode"] = log1p.overflow_code;
        block["nodataCode"] = log1p.nodata_code;
    }
    return block;
}

namespace {

// A uniform axis (including a single frame) is written with frameStep, any
// other with the full list.
Value time_metadata(std::span<const std::int64_t> offsets, std::int64_t unit_seconds) {
    Value time = Value::object();
    time["unitSeconds"] = unit_seconds;
    time["firstFrameOffset"] = offsets.empty() ? 0 : offsets.front();
    time["frameCount"] = offsets.size();
    // The number of distinct consecutive differences decides the form. Offsets {0, 3, 6} give
    // steps {3} and are written as frameStep 3, while {0, 1, 3} give {1, 2} and are listed in full
    // as frameOffsets.
    std::vector<std::int64_t> steps;
    for (std::size_t i = 1; i < offsets.size(); ++i) steps.push_back(offsets[i] - offsets[i - 1]);
    std::ranges::sort(steps);
    // Sorting first lets std::unique drop every duplicate, not only adjacent ones, so steps.size()
    // counts distinct steps.
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    if (steps.size() > 1) {
        Value listed = Value::array();
        for (const std::int64_t offset : offsets) listed.push_back(offset);
        time["frameOffsets"] = std::move(listed);
    } else {
        // A single frame, or none, has no step to measure, so frameStep is written as 1.
        time["frameStep"] = steps.empty() ? std::int64_t{1} : steps.front();
    }
    return time;
}

}  // namespace

EncodeResult<Value> variable_metadata(std::string_view variable_id, std::uint64_t numeric_id,
                                      const SourceSpec& source, const CodebookSet& codebooks,
                                      std::span<const ProducerStamp> stamps) {
    // An id that the catalog lookup rejects ends the call here with that error, before any block
    // is built.
    KIV_ASSIGN_OR_RETURN(const VariableSpec* row, encode_result(variable_spec(variable_id)));
    KIV_ASSIGN_OR_RETURN(Value parameter, parameter_metadata(*row, source));

    Value variable = Value::object();
    // Keys appear in the output in insertion order, so this sequence is the order a reader of the
    // document sees.
    variable["numericId"] = numeric_id;
    variable["id"] = variable_id;
    variable["label"] = row->label;
    variable["unit"] = row->unit;
    variable["parameter"] = std::move(parameter);
    // The band block appears only for variables the source lists as satellite bands; other
    // variables get no band key.
    const auto band = std::ranges::find(source.bands, variable_id, &SatelliteBand::id);
    if (band != source.bands.end()) variable["band"] = band_metadata(*band);
    if (row->producer) {
        KIV_ASSIGN_OR_RETURN(variable["producer"],
                             producer_metadata(variable_id, *row->producer, stamps));
    }
    if (row->aerosol) variable["aerosol"] = row->aerosol->metadata();
    // The codebook is fetched last, so a variable with a bad producer stamp fails before its
    // codebook is looked up.
    KIV_ASSIGN_OR_RETURN(const Codebook codebook_of, codebooks.of(variable_id));
    variable["quantization"] = quantization_metadata(codebook_of);
    return variable;
}

EncodeResult<Value> build_metadata(std::chrono::sys_seconds run_time,
                                   std::span<const std::int64_t> frame_offsets,
                                   const GridInfo& grid, const CodebookSet& codebooks,
                                   std::span<const std::string_view> variable_ids,
                                   const SourceSpec& source, std::int64_t unit_seconds,
                                   std::span<const ProducerStamp> stamps) {
    Value document = Value::object();
    document["schemaVersion"] = 3;
    document["model"] = source.dataset;
    document["product"] = source.product;
    document["runTime"] = format::iso_z(run_time);
    document["profile"] = codebooks.profile();
    document["time"] = time_metadata(frame_offsets, unit_seconds);
    document["grid"] = grid.metadata();
    Value variables = Value::array();
    // Numeric ids are 1-based positions in variable_ids, so the third id gets numericId 3. A
    // variable that fails aborts the whole document.
    for (std::size_t i = 0; i < variable_ids.size(); ++i) {
        KIV_ASSIGN_OR_RETURN(Value variable,
                             variable_metadata(variable_ids[i], i + 1, source, codebooks, stamps));
        variables.push_back(std::move(variable));
    }
    document["variables"] = std::move(variables);
    return document;
}

}  // namespace kiv
