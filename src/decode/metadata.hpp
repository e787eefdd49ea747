#pragma once

// Validating reader of a bundle's JSON metadata document.

#include <cstdint>
#include <span>
#include <vector>

#include "format/json_value.hpp"
#include "format/result.hpp"

namespace kiv::decode {

// A validated metadata document; immutable once parsed.
struct Metadata {
    std::vector<std::uint8_t> text;            // the document's bytes, exactly as read
    std::vector<std::uint16_t> frame_offsets;  // one per frame, strictly ascending, in unit_seconds
    std::vector<std::uint8_t> variable_ids;    // numericId of every variable, in document order
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t plane_length = 0;  // width * height
    std::uint32_t frame_count = 0;
    std::uint32_t unit_seconds = 0;
    std::uint8_t schema_version = 0;
};

// Parses and validates one document; the error is one of the reader's fixed messages.
format::Result<Metadata> parse_metadata(std::span<const std::uint8_t> bytes);

// The checks that follow the parse, on a document parsed already; the record's
// `text` stays empty.
format::Result<Metadata> read_metadata(const json::Value& document);

}  // namespace kiv::decode
