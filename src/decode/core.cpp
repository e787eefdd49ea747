/*
 * Turns stored payloads back into codes for the reader. decompress is the single entry for raw
 * bytes. Uncompressed payloads are copied after a length check, and zstd payloads must be one
 * whole frame of exactly the expected size, decoded either in one shot or, when the size is
 * undeclared or large, by a growing stream. build_chunk and decode_base sit on top of it,
 * recovering version 2 chunks and version 1 chain bases and checking each against its stored
 * CRC-32 and, for planes, its code range. One zstd decompression context, created with the Core,
 * is reused by every call.
 */
#include "decode/core.hpp"

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

namespace kiv::decode {

using format::fail;

// Deleter for context_, so the zstd context is freed together with the Core.
void Core::FreeContext::operator()(ZSTD_DCtx_s* context) const {
    ZSTD_freeDCtx(context);
}

Core::Core(Structure structure, std::vector<std::uint8_t> file)
    : structure_(std::move(structure)), file_(std::move(file)), context_(ZSTD_createDCtx()) {}

CodeRange code_range(std::span<const std::uint8_t> plane) {
    // Starting at {255, 0} lets the first code set both bounds; codes {7, 3, 9} give {3, 9}.
    std::uint8_t minimum = 255, maximum = 0;
    const std::uint8_t* p = plane.data();
    const std::size_t n = plane.size();
    for (std::size_t i = 0; i < n; ++i) {
        minimum = std::min(minimum, p[i]);
        maximum = std::max(maximum, p[i]);
    }
    return {minimum, maximum};
}

Result<void> Core::checked_plane(const PlaneEntry& entry, std::span<const std::uint8_t> plane) {
    // The CRC is checked before the range, so a plane failing both reports the CRC mismatch.
    if (format::crc32(plane) != entry.crc32) {
        return fail("plane CRC32 mismatch for variable {} hour {}", entry.variable_id,
                    entry.frame_offset);
    }
    const CodeRange range = code_range(plane);
    if (range.minimum != entry.minimum_code || range.maximum != entry.maximum_code) {
        return fail("plane code range mismatch");
    }
    return {};
}

Result<void> Core::decompress(PayloadRange payload, Compression compression, std::size_t expected,
                              std::vector<std::uint8_t>& out) {
    const std::span<const std::uint8_t> bytes(file_.data() + payload.offset, payload.length);
    switch (compression) {
        case Compression::none:
            // An uncompressed payload must already be exactly the decoded length.
            if (bytes.size() != expected) return fail("uncompressed payload length mismatch");
            out.assign(bytes.begin(), bytes.end());
            return {};
        case Compression::zstd:
            return decompress_zstd(bytes, expected, out);
        case Compression::zstd_dict:
            // ZSTD_DICT payloads, like any value outside the listed cases, leave the switch and
            // fail below.
            break;
    }
    return fail("ZSTD_DICT payloads require an embedded dictionary decoder");
}

namespace {

std::unexpected<format::Error> frame_error(std::size_t code) {
    return fail("zstd frame error: {}", ZSTD_getErrorName(code));
}

std::unexpected<format::Error> frame_error(ZSTD_ErrorCode code) {
    return fail("zstd frame error: {}", ZSTD_getErrorString(code));
}

// Largest output decoded in one shot from the length the frame declares: a plane at the grid's
// safety limit. Beyond it, and whenever a frame declares no length, the buffer grows only as fast
// as the frame actually produces bytes, so a few hostile bytes cannot claim gigabytes.
constexpr std::size_t one_shot_limit = std::size_t{1} << 26;

std::unexpected<format::Error> decode_error(std::size_t code) {
    return fail("zstd decode error: {}", ZSTD_getErrorName(code));
}

std::unexpected<format::Error> decode_error(ZSTD_ErrorCode code) {
    return fail("zstd decode error: {}", ZSTD_getErrorString(code));
}

}  // namespace

// The payload must be exactly one frame, producing exactly `expected` bytes.
Result<void> Core::decompress_zstd(std::span<const std::uint8_t> frame, std::size_t expected,
                                   std::vector<std::uint8_t>& out) {
    // The frame must span the whole payload. Trailing bytes or a second frame make the sizes
    // differ, which fails as a source-size error.
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(frame_size)) return frame_error(frame_size);
    if (frame_size != frame.size()) return frame_error(ZSTD_error_srcSize_wrong);
    const unsigned long long content_size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    // ZSTD_CONTENTSIZE_ERROR means the bytes do not start a valid frame header.
    if (content_size == ZSTD_CONTENTSIZE_ERROR) return frame_error(ZSTD_error_prefix_unknown);
    // A declared size must equal expected; an undeclared one is checked while decoding.
    if (content_size != ZSTD_CONTENTSIZE_UNKNOWN && content_size != expected) {
        return fail("decompressed payload length mismatch");
    }
    // An undeclared size, or one above 2^26 bytes, takes the streaming path, which grows the
    // buffer only as output appears.
    if (content_size == ZSTD_CONTENTSIZE_UNKNOWN || expected > one_shot_limit) {
        return decompress_growing(frame, expected, out);
    }
    // Sized exactly to expected; a frame that decodes shorter returns n below expected and fails
    // the check after.
    out.resize(expected);
    const std::size_t n =
        ZSTD_decompressDCtx(context_.get(), out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return decode_error(n);
    if (n != expected) return fail("decompressed payload length mismatch");
    return {};
}

// Streams the frame into a buffer that doubles as output arrives, up to one byte past `expected`
// (which is enough to tell a longer frame from an exact one).
Result<void> Core::decompress_growing(std::span<const std::uint8_t> frame, std::size_t expected,
                                      std::vector<std::uint8_t>& out) {
    // A session-only reset drops any partial frame left by an earlier failed call while keeping
    // the context's parameters.
    ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
    // One spare byte lets an overlong frame be detected: filling expected + 1 bytes means it
    // produces too much.
    const std::size_t capacity = expected + 1;
    out.resize(std::min<std::size_t>(capacity, ZSTD_DStreamOutSize()));
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    std::size_t produced = 0;
    for (;;) {
        // Rebuilt on every pass because resize may move out's storage; pos resumes after the bytes
        // already produced.
        ZSTD_outBuffer o{out.data(), out.size(), produced};
        const std::size_t consumed = in.pos;
        const std::size_t status = ZSTD_decompressStream(context_.get(), &o, &in);
        if (ZSTD_isError(status)) return decode_error(status);
        if (status == 0) {  // frame complete
            produced = o.pos;
            break;
        }
        // Progress means the call either consumed input or produced output.
        const bool progress = o.pos != produced || in.pos != consumed;
        produced = o.pos;
        // With room left in out and no progress, the decoder is waiting for input the payload does
        // not have.
        if (produced < out.size()) {
            if (!progress)
                return decode_error(ZSTD_error_srcSize_wrong);  // wants input the frame lacks
            continue;
        }
        // A buffer full at expected + 1 bytes means the frame has more output than expected.
        if (out.size() == capacity) return fail("decompressed payload length mismatch");
        // Doubles up to the capacity: a start of S grows to 2S, 4S and so on, with the last step
        // clipped to expected + 1.
        out.resize(std::min(capacity, out.size() * 2));
    }
    // A frame that ends early leaves produced below expected; on success the resize drops the
    // unused spare byte.
    if (produced != expected) return fail("decompressed payload length mismatch");
    out.resize(produced);
    return {};
}

Result<void> Core::build_chunk(std::size_t chunk_index, std::vector<std::uint8_t>& out) {
    const auto* layout = std::get_if<TiledLayout>(&structure_.layout);
    if (layout == nullptr) return fail("not a tiled file");
    const std::size_t variable_count = layout->variables.size();
    const std::size_t tile_count = layout->geometry.count();
    // Inverts the chunk numbering (group × tile_count + tile) × variable_count + variable: with 4
    // tiles and 2 variables, index 15 gives group 1, tile 3, variable 1.
    const std::size_t group = chunk_index / (variable_count * tile_count);
    const auto tile = static_cast<std::uint32_t>((chunk_index / variable_count) % tile_count);
    const std::size_t variable = chunk_index % variable_count;

    const std::size_t tile_plane = layout->geometry.tile_plane_length(tile);
    // A chunk holds every frame of its group for one tile, so it decodes to the tile plane length
    // times the group's frame count.
    const std::size_t expected = tile_plane * layout->groups[group].frame_count;
    const ChunkEntry& chunk = layout->chunks[chunk_index];
    KIV_TRY(decompress({layout->chunk_offsets[chunk_index], chunk.compressed_length},
                       layout->compression, expected, out));
    // The previous predictor is undone with tile_plane as the frame length, and before the CRC, so
    // the checksum covers the reconstructed codes.
    if (layout->variables[variable].predictor == Predictor::previous)
        format::decode_previous(out, tile_plane);
    if (format::crc32(out) != chunk.crc32) {
        return fail("chunk CRC32 mismatch at position {}", chunk_index);
    }
    return {};
}

Result<std::vector<std::uint8_t>> Core::build_chunk(std::size_t chunk_index) {
    // Convenience overload that allocates a fresh buffer for each call.
    std::vector<std::uint8_t> out;
    KIV_TRY(build_chunk(chunk_index, out));
    return out;
}

Result<void> Core::decode_base(FrameRequest request, std::vector<std::uint8_t>& out) {
    const auto* layout = std::get_if<PlaneLayout>(&structure_.layout);
    if (layout == nullptr) return fail("not a plane-major file");
    KIV_ASSIGN_OR_RETURN(const auto position,
                         layout->entry_position(request.frame_offset, request.variable_id));
    const PlaneEntry& entry = layout->entries[position];
    // Only RAW and ZERO planes can start a chain; the other predictors depend on another plane and
    // are refused.
    switch (entry.predictor) {
        case Predictor::raw:
            KIV_TRY(decompress({entry.payload_offset, entry.payload_length}, entry.compression,
                               entry.decoded_length, out));
            break;
        case Predictor::zero:
            // A ZERO plane reads no payload. It is still verified, so its entry must record the
            // CRC of decoded_length zero bytes and the range {0, 0}.
            out.assign(entry.decoded_length, 0);
            break;
        case Predictor::anchor:
        case Predictor::previous:
            return fail("dependency chain base must be RAW or ZERO");
    }
    return checked_plane(entry, out);
}

}  // namespace kiv::decode
