/*
 * Writes one store from a StoreRequest, filling in the defaults: the series block only when a
 * series layout is asked for, and a compression pool of the online processor count when no worker
 * count is given. The document is described, the store written, and the report gets the Zstandard
 * version.
 */
#include "encode/output/store_request.hpp"

#include <utility>

#include "encode/output/compress.hpp"
#include "encode/output/parallel.hpp"
#include "format/processors.hpp"

namespace kiv {

namespace {

constexpr CellSize kSeriesBlock{8, 8};

}  // namespace

EncodeResult<json::Value> write_requested_store(StoreRequest request) {
    // A tiled request never gets a block, even when one was given.
    const std::optional<CellSize> block =
        request.series ? std::optional(request.block.value_or(kSeriesBlock)) : std::nullopt;
    KIV_ASSIGN_OR_RETURN(CompressionPool pool,
                         compression_pool(request.workers.value_or(format::processor_count())));
    StoreCodes& codes = request.codes;
    KIV_ASSIGN_OR_RETURN(
        const BundleDescription description,
        describe_store(std::move(codes.metadata), codes.variables, codes.tile, block));
    KIV_ASSIGN_OR_RETURN(const StoreReport report,
                         write_store(description, codes.variables, codes.tile, request.path,
                                     request.delta, block, pool));
    json::Value value = report.to_value();
    value["zstdVersion"] = zstd_version();
    return value;
}

}  // namespace kiv
