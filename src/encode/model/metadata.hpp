#pragma once

// The writer of a bundle's metadata document: grid, time axis, and per variable
// its GRIB2 identity blocks and codebook, as one insertion-ordered JSON value.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "encode/errors.hpp"
#include "format/json.hpp"

namespace kiv {

class Codebook;
class CodebookSet;
struct GridInfo;
struct SourceSpec;

// Which producer made the input of a variable, as found in the input files.
struct ProducerStamp {
    std::string variable_id;
    std::string producer_id;
    std::string producer_version;

    friend bool operator==(const ProducerStamp&, const ProducerStamp&) = default;
};

// The `quantization` block that publishes a codebook's parameters.
json::Value quantization_metadata(const Codebook& codebook);

// One variable object of the document; `numeric_id` is its position in the bundle plus one.
EncodeResult<json::Value> variable_metadata(std::string_view variable_id, std::uint64_t numeric_id,
                                            const SourceSpec& source, const CodebookSet& codebooks,
                                            std::span<const ProducerStamp> stamps);

// The whole document (schema version 3). The caller keeps the document's input
// rules: at least one strictly increasing offset within 0..65534, a unit that
// divides 3600 and is the coarsest expressing the offsets, at most 255 variables.
EncodeResult<json::Value> build_metadata(std::chrono::sys_seconds run_time,
                                         std::span<const std::int64_t> frame_offsets,
                                         const GridInfo& grid, const CodebookSet& codebooks,
                                         std::span<const std::string_view> variable_ids,
                                         const SourceSpec& source, std::int64_t unit_seconds,
                                         std::span<const ProducerStamp> stamps);

}  // namespace kiv
