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

std::uint64_t align8(std::uint64_t x) {
    return (x + 7) & ~std::uint64_t{7};
}

std::uint8_t clamp_code(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

struct Bounds {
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
    p.metadata = options.metadata_text.value_or(
        metadata_document(planes.width, planes.height, planes.frame_offsets, planes.variable_ids));
    p.index_offset = align8(80 + p.metadata.size());
    p.index_length = index_length + options.extra_index_bytes;
    const std::uint64_t index_end = align8(p.index_offset + p.index_length);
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
        c.payload_offsets.push_back(payload.empty() ? 0 : end);
        end += payload.size();
    }
    c.bytes.assign(align8(end), 0);
    std::copy(std::begin(format::magic), std::end(format::magic), c.bytes.begin());
    c.put16(8, version);
    c.put16(10, 80);
    c.put64(16, c.bytes.size());
    c.put64(24, 80);
    c.put64(32, c.metadata_length);
    c.put64(40, c.index_offset);
    c.put64(48, c.index_length);
    c.put64(56, c.data_offset);
    c.put64(64, c.dictionary_offset);
    c.put64(72, options.dictionary.size());
    std::copy(p.metadata.begin(), p.metadata.end(), c.bytes.begin() + 80);
    std::copy(options.dictionary.begin(), options.dictionary.end(),
              c.bytes.begin() + p.dictionary_offset);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        std::copy(payloads[i].begin(), payloads[i].end(), c.bytes.begin() + c.payload_offsets[i]);
    }
    return c;
}

std::vector<std::uint8_t> store(std::span<const std::uint8_t> bytes, Compression compression,
                                int level) {
    if (compression == Compression::none) return {bytes.begin(), bytes.end()};
    return zstd_frame(bytes, level);
}

}  // namespace

void Container::grow(std::size_t extra) {
    bytes.resize(bytes.size() + extra, 0);
    put64(16, bytes.size());
}

Planes smooth_planes(std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint16_t> frame_offsets,
                     std::vector<std::uint8_t> variable_ids, unsigned seed) {
    Planes planes{width, height, std::move(frame_offsets), std::move(variable_ids), {}};
    const double two_pi = 6.283185307179586;
    std::vector<double> along_x(width), along_y(height), ripple_y(height);
    for (std::size_t v = 0; v < planes.variable_ids.size(); ++v) {
        for (std::size_t f = 0; f < planes.frame_count(); ++f) {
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
    return json::to_compact_json(build_document(fields));
}

std::vector<std::uint8_t> zstd_frame(std::span<const std::uint8_t> bytes, int level) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
    const std::size_t n =
        ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

Container build_v1(const Planes& planes, const V1Options& options) {
    const auto coding_of = [&](std::size_t v, std::size_t f) {
        return options.coding ? options.coding(v, f) : PlaneCoding{};
    };
    struct Row {
        std::size_t v, f;
        PlaneCoding coding;
    };
    std::vector<Row> rows;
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
                payload = store(residual(codes, planes.plane(v, coding.anchor_frame)),
                                coding.compression, options.zstd_level);
                break;
            case Predictor::previous:
                payload = store(residual(codes, planes.plane(v, f - 1)), coding.compression,
                                options.zstd_level);
                break;
            case Predictor::zero:
                break;
        }
        if (options.payload_hook) options.payload_hook(i, payload);
        payloads.push_back(std::move(payload));
    }

    const Placement p = place(planes, options, 16 + 40 * rows.size());
    Container c = assemble(1, p, options, payloads);
    const std::uint64_t x = c.index_offset;
    std::copy_n("IDX1", 4, c.bytes.begin() + x);
    c.put16(x + 4, 40);
    c.put16(x + 6, 1);
    c.put32(x + 8, static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [v, f, coding] = rows[i];
        const Plane& codes = planes.plane(v, f);
        const std::uint64_t e = c.entry(i);
        c.put8(e, planes.variable_ids[v]);
        c.put8(e + 1, static_cast<std::uint8_t>(coding.predictor));
        c.put8(e + 2, static_cast<std::uint8_t>(coding.compression));
        c.put16(e + 4, planes.frame_offsets[f]);
        std::uint16_t dependency = format::no_dependency;
        if (coding.predictor == Predictor::anchor)
            dependency = planes.frame_offsets[coding.anchor_frame];
        if (coding.predictor == Predictor::previous) dependency = planes.frame_offsets[f - 1];
        c.put16(e + 6, dependency);
        c.put16(e + 8, coding.group);
        c.put32(e + 12, static_cast<std::uint32_t>(payloads[i].size()));
        c.put64(e + 16, c.payload_offsets[i]);
        c.put32(e + 24, static_cast<std::uint32_t>(codes.size()));
        c.put32(e + 28, format::crc32(codes));
        const Bounds b = code_range(codes);
        c.put8(e + 32, b.minimum);
        c.put8(e + 33, b.maximum);
    }
    return c;
}

Container build_v2(const Planes& planes, const V2Options& options) {
    const format::TileGeometry geometry{planes.width, planes.height,
                                        options.tile_width ? options.tile_width : planes.width,
                                        options.tile_height ? options.tile_height : planes.height};
    std::vector<GroupEntry> groups = options.groups;
    if (groups.empty()) {
        for (std::size_t first = 0; first < planes.frame_count(); first += 255) {
            groups.push_back(
                {static_cast<std::uint16_t>(first), static_cast<std::uint8_t>(std::min<std::size_t>(
                                                        255, planes.frame_count() - first))});
        }
    }
    const std::vector<std::size_t> order = positions_by_id(planes.variable_ids);
    const auto predictor_of = [&](std::size_t v) {
        return options.predictors.empty() ? Predictor::previous : options.predictors[v];
    };

    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint32_t> crcs;
    for (const GroupEntry& group : groups) {
        for (std::uint32_t t = 0; t < geometry.count(); ++t) {
            const std::uint32_t cw = geometry.clipped_width(t), ch = geometry.clipped_height(t);
            const std::size_t q = std::size_t{cw} * ch;
            for (const std::size_t v : order) {
                std::vector<std::uint8_t> chunk(q * group.frame_count);
                for (std::size_t j = 0; j < group.frame_count; ++j) {
                    const Plane& plane = planes.plane(v, group.first_frame + j);
                    for (std::uint32_t r = 0; r < ch; ++r) {
                        const auto from =
                            plane.begin() +
                            std::ptrdiff_t((std::size_t{geometry.first_row(t)} + r) * planes.width +
                                           geometry.first_column(t));
                        std::copy_n(from, cw,
                                    chunk.begin() + std::ptrdiff_t(j * q + std::size_t{r} * cw));
                    }
                }
                crcs.push_back(format::crc32(chunk));
                if (predictor_of(v) == Predictor::previous) {
                    for (std::size_t k = group.frame_count; k-- > 1;) {
                        const std::span<std::uint8_t> current(chunk.data() + k * q, q);
                        const std::span<const std::uint8_t> before(chunk.data() + (k - 1) * q, q);
                        format::encode_residual(current, before, current);
                    }
                }
                auto payload = zstd_frame(chunk, options.zstd_level);
                if (options.payload_hook) options.payload_hook(payloads.size(), payload);
                payloads.push_back(std::move(payload));
            }
        }
    }

    const std::size_t variable_count = planes.variable_ids.size();
    const Placement p =
        place(planes, options, 32 + 4 * (variable_count + groups.size()) + 8 * payloads.size());
    Container c = assemble(2, p, options, payloads);
    c.variable_count = variable_count;
    c.group_count = groups.size();
    const std::uint64_t x = c.index_offset;
    std::copy_n("IDX2", 4, c.bytes.begin() + x);
    c.put16(x + 4, 2);
    c.put16(x + 6, 32);
    c.put16(x + 8, static_cast<std::uint16_t>(geometry.tile_width));
    c.put16(x + 10, static_cast<std::uint16_t>(geometry.tile_height));
    c.put16(x + 12, static_cast<std::uint16_t>(groups.size()));
    c.put8(x + 14, static_cast<std::uint8_t>(variable_count));
    c.put8(x + 15, static_cast<std::uint8_t>(Compression::zstd));
    c.put32(x + 16, static_cast<std::uint32_t>(payloads.size()));
    for (std::size_t i = 0; i < order.size(); ++i) {
        c.put8(c.variable_entry(i), planes.variable_ids[order[i]]);
        c.put8(c.variable_entry(i) + 1, static_cast<std::uint8_t>(predictor_of(order[i])));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        c.put16(c.group_entry(g), groups[g].first_frame);
        c.put8(c.group_entry(g) + 2, groups[g].frame_count);
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        c.put32(c.chunk_entry(i), static_cast<std::uint32_t>(payloads[i].size()));
        c.put32(c.chunk_entry(i) + 4, crcs[i]);
    }
    return c;
}

}  // namespace kiv::testing
