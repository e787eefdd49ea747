#pragma once

// The Zarr store writer: one bundle's store straight from its codes. Chunks of
// each time chunk are cut and compressed on the pool, each proved by
// decompression; the calling thread writes them in order, so the store's
// bytes never depend on the pool size. Every document and shard index is read
// back with the store reader before the store is reported.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encode/errors.hpp"
#include "encode/model/bundle_description.hpp"
#include "encode/output/output_path.hpp"
#include "encode/output/parallel.hpp"
#include "format/json.hpp"

namespace kiv {

// The codes of one variable. The planes are borrowed and must outlive the write.
struct StoreVariable {
    std::string id;
    std::vector<std::span<const std::uint8_t>> planes;  // one per frame, width x height codes each
    bool previous = false;  // stored with the PREVIOUS predictor in the bundle
};

// A (width, height) pair of cells: the bundle's tile or a series block.
struct CellSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A caller's own metadata document with the codes it describes.
struct StoreCodes {
    std::vector<StoreVariable> variables;  // metadata order
    json::Value metadata;                  // the bundle's metadata document
    CellSize tile;
};

struct StoreReport {
    std::string path;
    std::uint64_t byte_length = 0;
    std::uint32_t crc32 = 0;  // of the root zarr.json
    bool delta = false;
    std::vector<std::pair<std::string, std::uint64_t>> arrays;  // name -> document + chunk bytes
    std::uint64_t chunk_count = 0;

    json::Value to_value() const;
};

// Writes the tiled layout, or with a block the series layout over that block,
// of the described bundle from its codes (in the description's variable order).
// `delta` puts kiv.delta on the variables stored with PREVIOUS.
EncodeResult<StoreReport> write_store(const BundleDescription& description,
                                      std::span<const StoreVariable> codes, CellSize tile,
                                      const OutputPath& path, bool delta,
                                      std::optional<CellSize> block, CompressionPool& pool);

// A caller's own document, checked against its codes in the order the writer
// checks a description, and then read once by the store's reader into the
// description; its refusal is "store metadata is invalid: {}".
EncodeResult<BundleDescription> describe_store(json::Value metadata,
                                               std::span<const StoreVariable> codes, CellSize tile,
                                               std::optional<CellSize> block);

// describe_store, then write_store with that description.
EncodeResult<StoreReport> write_store(const StoreCodes& codes, const std::filesystem::path& path,
                                      bool delta, std::optional<CellSize> block,
                                      CompressionPool& pool);

// Level-15 frame of a chunk, decompressed once more and compared with it.
EncodeResult<std::vector<std::uint8_t>> compress_chunk(std::span<const std::uint8_t> chunk);

// The pretty JSON text of a store document, ending in one newline.
std::string dump_json(const json::Value& value);

// Creates the missing parents, creates or truncates the file and writes it all;
// returns the bytes written or "{}: {}" (path, system error).
EncodeResult<std::uint64_t> write_file(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes);

}  // namespace kiv
