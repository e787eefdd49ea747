/*
 * Builds container files byte by byte for reader tests. The two builders, build_v1 and build_v2,
 * first encode each payload and collect it. place then fixes where the metadata, index, dictionary
 * and data go, and assemble writes the header, metadata, dictionary and payloads into a
 * zero-filled buffer. Each builder then writes its own index at index_offset. Payload hooks and
 * extra index bytes let a test change the stored bytes while the index still describes the
 * original planes. smooth_planes supplies deterministic planes, and zstd_frame compresses with a
 * content checksum.
 */
#include "support/container_builder.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "format/json.hpp"
#include "support/metadata_document.hpp"

namespace kiv::testing {

namespace {

namespace header = format::header;
namespace plane_index = format::plane_index;
namespace tiled_index = format::tiled_index;

// Test files stay far below any offset that could overflow.
std::uint64_t align8(std::uint64_t x) {
    // format::aligned returns a checked result, and value() extracts it.
    return format::aligned(x).value();
}

std::uint8_t clamp_code(double v) {
    // Rounds to the nearest integer, then clamps, so 255.6 becomes 255 and -0.4 becomes 0.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

struct Bounds {
    // The bounds start inverted so the first code sets both. An empty plane keeps 255 and 0.
    std::uint8_t minimum = 255;
    std::uint8_t maximum = 0;
};

Bounds code_range(const Plane& plane) {
    Bounds b;
    for (const std::uint8_t c : plane) {
        b.minimum = std::min(b.minimum, c);
        b.maximum = std::max(b.maximum, c);
    }
    return b;
}

Plane residual(const Plane& current, const Plane& base) {
    Plane out(current.size());
    format::encode_residual(current, base, out);
    return out;
}

// Metadata variable positions in ascending id order (the order of both index versions).
std::vector<std::size_t> positions_by_id(const std::vector<std::uint8_t>& ids) {
    std::vector<std::size_t> order(ids.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    return order;
}

// Section placement of a file whose index is `index_length` bytes long.
struct Placement {
    std::string metadata;
    std::uint64_t index_offset = 0;
    std::uint64_t index_length = 0;
    std::uint64_t dictionary_offset = 0;
    std::uint64_t data_offset = 0;
};

Placement place(const Planes& planes, const SectionOptions& options, std::uint64_t index_length) {
    Placement p;
    // A supplied metadata_text replaces the generated document, so a test can store arbitrary
    // metadata bytes.
    p.metadata = options.metadata_text.value_or(
        metadata_document(planes.width, planes.height, planes.frame_offsets, planes.variable_ids));
    // The index begins after the header and metadata, passed through align8.
    p.index_offset = align8(header::size + p.metadata.size());
    // extra_index_bytes lengthens the declared index beyond what the entries need.
    p.index_length = index_length + options.extra_index_bytes;
    const std::uint64_t index_end = align8(p.index_offset + p.index_length);
    // Without a dictionary, dictionary_offset stays 0 and data follows the index directly.
    if (!options.dictionary.empty()) {
        p.dictionary_offset = index_end;
        p.data_offset = align8(p.dictionary_offset + options.dictionary.size());
    } else {
        p.data_offset = index_end;
    }
    return p;
}

// Writes header, metadata, dictionary and payloads into a zero-filled buffer; the caller fills
// the index at c.index_offset.
Container assemble(std::uint16_t version, const Placement& p, const SectionOptions& options,
                   const std::vector<std::vector<std::uint8_t>>& payloads) {
    Container c;
    c.version = version;
    c.metadata_length = p.metadata.size();
    c.index_offset = p.index_offset;
    c.index_length = p.index_length;
    c.dictionary_offset = p.dictionary_offset;
    c.data_offset = p.data_offset;
    std::uint64_t end = p.data_offset;
    for (const auto& payload : payloads) {
        // An empty payload gets offset 0 and takes no space. Non-empty payloads are packed back to
        // back from data_offset, with no padding between them.
        c.payload_offsets.push_back(payload.empty() ? 0 : end);
        end += payload.size();
    }
    // The buffer is zero-filled, so the index region and any padding stay zero until the caller
    // writes them.
    c.bytes.assign(align8(end), 0);
    std::copy(std::begin(format::magic), std::end(format::magic), c.bytes.begin());
    c.put16(header::version, version);
    c.put16(header::header_size, header::size);
    // The declared file size is the padded buffer length, not the end of the last payload.
    c.put64(header::file_size, c.bytes.size());
    c.put64(header::metadata_offset, header::size);
    c.put64(header::metadata_length, c.metadata_length);
    c.put64(header::index_offset, c.index_offset);
    c.put64(header::index_length, c.index_length);
    c.put64(header::data_offset, c.data_offset);
    c.put64(header::dictionary_offset, c.dictionary_offset);
    c.put64(header::dictionary_length, options.dictionary.size());
    std::copy(p.metadata.begin(), p.metadata.end(), c.bytes.begin() + header::size);
    // With no dictionary this copies nothing, so offset 0 is harmless.
    std::copy(options.dictionary.begin(), options.dictionary.end(),
              c.bytes.begin() + p.dictionary_offset);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        std::copy(payloads[i].begin(), payloads[i].end(), c.bytes.begin() + c.payload_offsets[i]);
    }
    return c;
}

std::vector<std::uint8_t> store(std::span<const std::uint8_t> bytes, Compression compression,
                                int level) {
    // Uncompressed storage is a plain copy of the bytes.
    if (compression == Compression::none) return {bytes.begin(), bytes.end()};
    return zstd_frame(bytes, level);
}

}  // namespace

void Container::grow(std::size_t extra) {
    bytes.resize(bytes.size() + extra, 0);
    // Keeps the header's file_size equal to the buffer length after growing it, so a test can
    // append bytes without the header going stale.
    put64(format::header::file_size, bytes.size());
}

Planes smooth_planes(std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint16_t> frame_offsets,
                     std::vector<std::uint8_t> variable_ids, unsigned seed) {
    // Codes are appended variable by variable, with every frame of one variable before the next.
    Planes planes{width, height, std::move(frame_offsets), std::move(variable_ids), {}};
    const double two_pi = 6.283185307179586;
    // The per-column and per-row factors are computed once per plane and then combined for each
    // cell.
    std::vector<double> along_x(width), along_y(height), ripple_y(height);
    for (std::size_t v = 0; v < planes.variable_ids.size(); ++v) {
        for (std::size_t f = 0; f < planes.frame_count(); ++f) {
            // The drift shifts with the frame and, more strongly, with the variable plus seed, so
            // variables differ while successive frames change slowly.
            const double drift =
                0.02 * static_cast<double>(f) + 0.37 * static_cast<double>(v + seed);
            for (std::uint32_t x = 0; x < width; ++x) {
                along_x[x] = std::sin(two_pi * (2.0 * x / width + drift));
            }
            for (std::uint32_t y = 0; y < height; ++y) {
                along_y[y] = std::cos(two_pi * (1.5 * y / height - 0.5 * drift));
                ripple_y[y] = 25.0 * std::sin(two_pi * (4.0 * y / height + drift));
            }
            Plane plane(std::size_t{width} * height);
            for (std::uint32_t y = 0; y < height; ++y) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    const std::uint32_t hash =
                        (x * 73856093u) ^ (y * 19349663u) ^
                        (static_cast<std::uint32_t>(f + 31 * v + seed) * 83492791u);
                    // One cell in four is nudged by one code, like quantization noise.
                    const std::uint32_t bits = (hash >> 13) % 8;
                    const double noise = bits == 0 ? -1.0 : bits == 1 ? 1.0 : 0.0;
                    plane[std::size_t{y} * width + x] =
                        clamp_code(128.0 + 80.0 * along_x[x] * along_y[y] + ripple_y[y] + noise);
                }
            }
            planes.codes.push_back(std::move(plane));
        }
    }
    return planes;
}

std::string metadata_document(std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint16_t>& frame_offsets,
                              const std::vector<std::uint8_t>& variable_ids) {
    DocumentFields fields;
    fields.model = "synthetic";
    fields.product = "test";
    fields.run_time = "2026-01-01T00:00:00Z";
    fields.profile = "default";
    fields.frame_offsets = frame_offsets;
    // The grid starts at longitude 0 and latitude 90, with a step of 1 across and -1 down, and the
    // final field is false.
    fields.grid = {width, height, 0, 90, 1, -1, false};
    for (const std::uint8_t id : variable_ids) {
        fields.variables.push_back({.numeric_id = id,
                                    .id = fmt::format("var{}", id),
                                    .label = fmt::format("Variable {}", id),
                                    .unit = "1",
                                    .parameter_number = id,
                                    .surface_type = 1,
                                    .surface_scale_factor = nullptr,
                                    .surface_scaled_value = nullptr,
                                    .offset = 0,
                                    .scale = 1,
                                    .maximum_code = 254});
    }
    // The document is returned as compact JSON text, ready to place after the header.
    return json::to_compact_json(build_document(fields));
}

std::vector<std::uint8_t> zstd_frame(std::span<const std::uint8_t> bytes, int level) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    // The checksum flag adds a content checksum to the frame, so a reader can detect corrupted
    // payloads.
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    // The buffer is sized to ZSTD_compressBound, so compression cannot run out of space, and it is
    // trimmed to the real length below.
    std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
    const std::size_t n =
        ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
    // The context is freed before the error check, so a throw does not leak it.
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

Container build_v1(const Planes& planes, const V1Options& options) {
    const auto coding_of = [&](std::size_t v, std::size_t f) {
        // Without a coding callback every plane uses the default PlaneCoding.
        return options.coding ? options.coding(v, f) : PlaneCoding{};
    };
    struct Row {
        std::size_t v, f;
        PlaneCoding coding;
    };
    std::vector<Row> rows;
    // Rows follow ascending variable id, then frame order, which is the order the index entries
    // are written in.
    for (const std::size_t v : positions_by_id(planes.variable_ids)) {
        for (std::size_t f = 0; f < planes.frame_count(); ++f)
            rows.push_back({v, f, coding_of(v, f)});
    }

    std::vector<std::vector<std::uint8_t>> payloads;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [v, f, coding] = rows[i];
        const Plane& codes = planes.plane(v, f);
        std::vector<std::uint8_t> payload;
        switch (coding.predictor) {
            case Predictor::raw:
                payload = store(codes, coding.compression, options.zstd_level);
                break;
            case Predictor::anchor:
                // An anchor plane stores its residual against the plane at anchor_frame of the
                // same variable.
                payload = store(residual(codes, planes.plane(v, coding.anchor_frame)),
                                coding.compression, options.zstd_level);
                break;
            case Predictor::previous:
                // A previous plane stores its residual against frame f - 1 of the same variable,
                // so it needs f > 0.
                payload = store(residual(codes, planes.plane(v, f - 1)), coding.compression,
                                options.zstd_level);
                break;
            case Predictor::zero:
                // A zero plane stores no bytes, and assemble gives it offset 0.
                break;
        }
        // The hook may replace the payload before placement, so the stored length and offset
        // reflect the changed bytes. The CRC and decoded length below still describe the original
        // codes.
        if (options.payload_hook) options.payload_hook(i, payload);
        payloads.push_back(std::move(payload));
    }

    // The index length depends only on the row count, so the layout can be fixed once all payloads
    // exist.
    const Placement p = place(planes, options, plane_index::length(rows.size()));
    Container c = assemble(1, p, options, payloads);
    const std::uint64_t x = c.index_offset;
    std::ranges::copy(plane_index::magic, c.bytes.begin() + x);
    c.put16(x + plane_index::entry_size_field, plane_index::entry_size);
    c.put16(x + plane_index::version, 1);
    c.put32(x + plane_index::entry_count, static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [v, f, coding] = rows[i];
        const Plane& codes = planes.plane(v, f);
        const std::uint64_t e = c.entry(i);
        namespace field = plane_index::entry;
        c.put8(e + field::variable_id, planes.variable_ids[v]);
        c.put8(e + field::predictor, static_cast<std::uint8_t>(coding.predictor));
        c.put8(e + field::compression, static_cast<std::uint8_t>(coding.compression));
        c.put16(e + field::frame_offset, planes.frame_offsets[f]);
        std::uint16_t dependency = format::no_dependency;
        // The dependency is recorded as a frame offset, not a frame position: the anchor frame's
        // offset, the previous frame's offset, or no_dependency otherwise.
        if (coding.predictor == Predictor::anchor)
            dependency = planes.frame_offsets[coding.anchor_frame];
        if (coding.predictor == Predictor::previous) dependency = planes.frame_offsets[f - 1];
        c.put16(e + field::dependency_offset, dependency);
        c.put16(e + field::group, coding.group);
        c.put32(e + field::payload_length, static_cast<std::uint32_t>(payloads[i].size()));
        c.put64(e + field::payload_offset, c.payload_offsets[i]);
        c.put32(e + field::decoded_length, static_cast<std::uint32_t>(codes.size()));
        // The CRC covers the decoded codes, not the stored payload.
        c.put32(e + field::crc32, format::crc32(codes));
        const Bounds b = code_range(codes);
        c.put8(e + field::minimum_code, b.minimum);
        c.put8(e + field::maximum_code, b.maximum);
    }
    return c;
}

Container build_v2(const Planes& planes, const V2Options& options) {
    // A tile width or height of 0 means one tile spanning the whole plane in that direction.
    const format::TileGeometry geometry{planes.width, planes.height,
                                        options.tile_width ? options.tile_width : planes.width,
                                        options.tile_height ? options.tile_height : planes.height};
    std::vector<GroupEntry> groups = options.groups;
    if (groups.empty()) {
        // Without explicit groups the frames are split into runs of at most 255, the most that
        // fits in frame_count's single byte. For example, 600 frames give {0, 255}, {255, 255} and
        // {510, 90}.
        for (std::size_t first = 0; first < planes.frame_count(); first += 255) {
            groups.push_back(
                {static_cast<std::uint16_t>(first), static_cast<std::uint8_t>(std::min<std::size_t>(
                                                        255, planes.frame_count() - first))});
        }
    }
    const std::vector<std::size_t> order = positions_by_id(planes.variable_ids);
    const auto predictor_of = [&](std::size_t v) {
        // The predictors vector is indexed by metadata position, not by id order, and an empty
        // vector means previous for every variable.
        return options.predictors.empty() ? Predictor::previous : options.predictors[v];
    };

    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint32_t> crcs;
    // Chunks are ordered by group, then tile, then variable in id order, and chunk entries and
    // CRCs follow the same order.
    for (const GroupEntry& group : groups) {
        for (std::uint32_t t = 0; t < geometry.count(); ++t) {
            const std::uint32_t cw = geometry.clipped_width(t), ch = geometry.clipped_height(t);
            const std::size_t q = std::size_t{cw} * ch;
            for (const std::size_t v : order) {
                // A chunk holds a clipped tile of cw × ch cells for each frame of the group, with
                // frames one after another.
                std::vector<std::uint8_t> chunk(q * group.frame_count);
                for (std::size_t j = 0; j < group.frame_count; ++j) {
                    const Plane& plane = planes.plane(v, group.first_frame + j);
                    for (std::uint32_t r = 0; r < ch; ++r) {
                        // Each tile row is copied from its absolute position in the full plane
                        // into row r of frame j's block.
                        const auto from =
                            plane.begin() +
                            std::ptrdiff_t((std::size_t{geometry.first_row(t)} + r) * planes.width +
                                           geometry.first_column(t));
                        std::copy_n(from, cw,
                                    chunk.begin() + std::ptrdiff_t(j * q + std::size_t{r} * cw));
                    }
                }
                // The CRC is taken before encode_previous, so it covers the plain tile codes.
                crcs.push_back(format::crc32(chunk));
                // encode_previous gets the per-frame block size q as its stride, so each frame is
                // coded against the one before it in the chunk.
                if (predictor_of(v) == Predictor::previous) format::encode_previous(chunk, q);
                auto payload = zstd_frame(chunk, options.zstd_level);
                if (options.payload_hook) options.payload_hook(payloads.size(), payload);
                payloads.push_back(std::move(payload));
            }
        }
    }

    const std::size_t variable_count = planes.variable_ids.size();
    const Placement p =
        place(planes, options, tiled_index::length(variable_count, groups.size(), payloads.size()));
    Container c = assemble(2, p, options, payloads);
    // The Container keeps these counts so variable_entry, group_entry and chunk_entry can find
    // their records.
    c.variable_count = variable_count;
    c.group_count = groups.size();
    const std::uint64_t x = c.index_offset;
    std::ranges::copy(tiled_index::magic, c.bytes.begin() + x);
    c.put16(x + tiled_index::version, 2);
    c.put16(x + tiled_index::header_size_field, tiled_index::header_size);
    c.put16(x + tiled_index::tile_width, static_cast<std::uint16_t>(geometry.tile_width));
    c.put16(x + tiled_index::tile_height, static_cast<std::uint16_t>(geometry.tile_height));
    c.put16(x + tiled_index::group_count, static_cast<std::uint16_t>(groups.size()));
    c.put8(x + tiled_index::variable_count, static_cast<std::uint8_t>(variable_count));
    // Every v2 chunk is zstd-compressed, so the index records one compression for the whole file.
    c.put8(x + tiled_index::compression, static_cast<std::uint8_t>(Compression::zstd));
    c.put32(x + tiled_index::chunk_count, static_cast<std::uint32_t>(payloads.size()));
    for (std::size_t i = 0; i < order.size(); ++i) {
        namespace field = tiled_index::variable_entry;
        c.put8(c.variable_entry(i) + field::variable_id, planes.variable_ids[order[i]]);
        c.put8(c.variable_entry(i) + field::predictor,
               static_cast<std::uint8_t>(predictor_of(order[i])));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        namespace field = tiled_index::group_entry;
        c.put16(c.group_entry(g) + field::first_frame, groups[g].first_frame);
        c.put8(c.group_entry(g) + field::frame_count, groups[g].frame_count);
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        namespace field = tiled_index::chunk_entry;
        // Chunk entries hold only a length and CRC, while payload positions follow from assemble's
        // back-to-back packing.
        c.put32(c.chunk_entry(i) + field::compressed_length,
                static_cast<std::uint32_t>(payloads[i].size()));
        c.put32(c.chunk_entry(i) + field::crc32, crcs[i]);
    }
    return c;
}

}  // namespace kiv::testing
