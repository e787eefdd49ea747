/*
 * Builds a BundleDescription in one of two ways, keeping the typed grid, time and variable facts
 * beside the JSON document. describe_bundle first has build_metadata make the document from the
 * writer's inputs, then takes the same facts straight from those inputs. describe_document runs a
 * caller's document through the store's bundle reader and copies the facts the reader returned. In
 * both, each variable's predictor comes from the variable registry.
 */
#include "encode/model/bundle_description.hpp"

#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/variables.hpp"
#include "encode/model/grid.hpp"
#include "format/utc.hpp"
#include "zarr/bundle_metadata.hpp"

namespace kiv {

namespace {

// Narrows a codebook's nodata code to a byte, or gives none when it does not fit: 255 stays 255,
// while 256 gives nullopt.
std::optional<std::uint8_t> byte_code(std::uint64_t code) {
    return code <= 255 ? std::optional(static_cast<std::uint8_t>(code)) : std::nullopt;
}

}  // namespace

format::Predictor container_predictor(std::string_view id) {
    const VariableSpec* row = find_quantized_variable(id);
    return row != nullptr ? row->predictor : format::Predictor::previous;
}

// Returns element `index` of the document's "variables" member.
const json::Value& BundleDescription::variable_document(std::size_t index) const {
    return (*document_.find("variables"))[index];
}

EncodeResult<BundleDescription> describe_bundle(std::chrono::sys_seconds run_time,
                                                std::span<const std::int64_t> frame_offsets,
                                                const GridInfo& grid, const CodebookSet& codebooks,
                                                std::span<const std::string_view> variable_ids,
                                                const SourceSpec& source, std::int64_t unit_seconds,
                                                std::span<const ProducerStamp> stamps) {
    // The document is built first, so any input that build_metadata refuses ends the call before
    // any fact is derived.
    BundleDescription description;
    KIV_ASSIGN_OR_RETURN(description.document_,
                         build_metadata(run_time, frame_offsets, grid, codebooks, variable_ids,
                                        source, unit_seconds, stamps));
    description.grid_ = {grid.width,          grid.height,         grid.first_longitude,
                         grid.first_latitude, grid.longitude_step, grid.latitude_step};
    description.time_.run_time = format::iso_z(run_time);
    description.time_.unit_seconds = static_cast<std::uint32_t>(unit_seconds);
    description.time_.frame_offsets.assign(frame_offsets.begin(), frame_offsets.end());
    description.variables_.reserve(variable_ids.size());
    for (std::size_t i = 0; i < variable_ids.size(); ++i) {
        // The document's variables took their codebooks from the same lookups.
        KIV_ASSIGN_OR_RETURN(const Codebook book, codebooks.of(variable_ids[i]));
        // Numeric ids are 1-based positions in variable_ids: the third id gets 3.
        description.variables_.push_back(
            {std::string(variable_ids[i]), static_cast<std::uint8_t>(i + 1),
             byte_code(book.nodata_code()), container_predictor(variable_ids[i])});
    }
    return description;
}

format::Result<BundleDescription> describe_document(json::Value document) {
    // The store embeds the document's compact text, so that text is what is read.
    KIV_ASSIGN_OR_RETURN(const zarr::BundleMetadata read,
                         zarr::parse_bundle_metadata(json::to_compact_json(document)));
    BundleDescription description;
    description.grid_ = {read.width,
                         read.height,
                         read.given.first_longitude,
                         read.given.first_latitude,
                         read.given.longitude_step,
                         read.given.latitude_step};
    // A document without runTime gives an empty run_time string.
    description.time_ = {read.run_time.value_or(std::string()), read.unit_seconds,
                         read.frame_offsets};
    description.variables_.reserve(read.variables.size());
    for (const zarr::VariableMetadata& variable : read.variables)
        description.variables_.push_back(
            {variable.id, variable.numeric_id, variable.fill, container_predictor(variable.id)});
    // Moved only after parsing, since the reader worked on text made from this same document.
    description.document_ = std::move(document);
    description.read_by_store_reader_ = true;
    return description;
}

}  // namespace kiv
