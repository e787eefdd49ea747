#pragma once

// One store written from a caller's codes and document, as the module's
// write_store asks for it: what the caller may leave out is decided here.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "encode/errors.hpp"
#include "encode/output/zarrstore.hpp"
#include "format/json.hpp"

namespace kiv {

struct StoreRequest {
    StoreCodes codes;
    std::filesystem::path path;
    bool delta = false;  // kiv.delta on the variables stored with PREVIOUS
    // The series layout, chunked in `block` (8 x 8 cells when left out); a
    // tiled store has no block.
    bool series = false;
    std::optional<CellSize> block;
    std::optional<std::size_t> workers;  // the processors online when left out
};

// Writes the requested store; its report carries the Zstandard version that
// compressed it.
EncodeResult<json::Value> write_requested_store(StoreRequest request);

}  // namespace kiv
