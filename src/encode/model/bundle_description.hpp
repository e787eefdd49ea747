#pragma once

// One bundle as its writers see it: the grid, the time axis and the variables as
// typed facts, beside the metadata document that publishes them. The writers take
// their facts from here and embed the document as it is, so nothing is read back
// out of the document's keys and every extra key a caller put there survives.
//
// A description is made only by the two functions below: from the metadata
// writer's own inputs (the build), or from a whole document that the store's
// reader has accepted (a caller's document).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/errors.hpp"
#include "encode/model/metadata.hpp"
#include "format/format.hpp"
#include "format/json.hpp"
#include "format/result.hpp"

namespace kiv {

struct GridInfo;
struct SourceSpec;

namespace testing {
struct DescriptionAccess;
}

// The predictor the variable's registry row names; PREVIOUS for ids the registry does not know.
format::Predictor container_predictor(std::string_view variable_id);

struct DescribedGrid {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // Cell centres; absent where a caller's document holds something other than a number.
    std::optional<double> first_longitude;
    std::optional<double> first_latitude;
    std::optional<double> longitude_step;
    std::optional<double> latitude_step;
};

struct DescribedTime {
    std::string run_time;  // the document's runTime text; empty when it has none
    std::uint32_t unit_seconds = 0;
    std::vector<std::uint16_t> frame_offsets;  // one per frame, in units of unit_seconds
};

struct DescribedVariable {
    std::string id;
    std::uint8_t numeric_id = 0;
    // The codebook's nodata code, the store's fill; absent when it is not a byte.
    std::optional<std::uint8_t> nodata_code;
    format::Predictor predictor = format::Predictor::previous;
};

class BundleDescription {
  public:
    const DescribedGrid& grid() const { return grid_; }
    const DescribedTime& time() const { return time_; }
    std::span<const DescribedVariable> variables() const { return variables_; }
    // The document as the metadata writer made it, or as the caller gave it.
    const json::Value& document() const { return document_; }
    // The object of variable `index` in the document, for the store's array documents.
    const json::Value& variable_document(std::size_t index) const;
    // The document has passed the store's reader already; a writer need not read it again.
    bool read_by_store_reader() const { return read_by_store_reader_; }

  private:
    friend EncodeResult<BundleDescription> describe_bundle(
        std::chrono::sys_seconds run_time, std::span<const std::int64_t> frame_offsets,
        const GridInfo& grid, const CodebookSet& codebooks,
        std::span<const std::string_view> variable_ids, const SourceSpec& source,
        std::int64_t unit_seconds, std::span<const ProducerStamp> stamps);
    friend format::Result<BundleDescription> describe_document(json::Value document);
    // Tests hand the writers a document that contradicts the facts, which no
    // description function makes, to show that the writers' read-back refuses it.
    friend struct testing::DescriptionAccess;

    BundleDescription() = default;

    DescribedGrid grid_;
    DescribedTime time_;
    std::vector<DescribedVariable> variables_;
    json::Value document_;
    bool read_by_store_reader_ = false;
};

// The build's description: the document from `build_metadata` with these inputs
// (and under its input rules), the facts from the same inputs.
EncodeResult<BundleDescription> describe_bundle(std::chrono::sys_seconds run_time,
                                                std::span<const std::int64_t> frame_offsets,
                                                const GridInfo& grid, const CodebookSet& codebooks,
                                                std::span<const std::string_view> variable_ids,
                                                const SourceSpec& source, std::int64_t unit_seconds,
                                                std::span<const ProducerStamp> stamps);

// A caller's document, read once by the store's reader (its compact text, as the
// store embeds it); the error is the reader's message.
format::Result<BundleDescription> describe_document(json::Value document);

}  // namespace kiv
