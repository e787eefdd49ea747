/*
 * Validates the container layout of a Kiv file and builds the tables a decoder looks planes or
 * chunks up in. parse_structure runs parse_header to place every section and check its zero
 * padding, then parses the metadata document, then reads the version 1 plane index or the version
 * 2 tiled index; each index check relies on that metadata. The v1 path reads all entries first,
 * then checks each one alone, their order and coverage, payload tiling, dependencies and finally
 * cycles. The v2 path reads a variable table, a group table and a chunk table in turn, and derives
 * chunk offsets as a running sum. Every failure returns a fixed message through fail, and no
 * partial layout is returned.
 */
#include "decode/structure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace kiv::decode {

using format::fail;
using format::load_u16;
using format::load_u32;
using format::load_u64;

namespace {

namespace header = format::header;
namespace plane_index = format::plane_index;
namespace tiled_index = format::tiled_index;
namespace entry = format::plane_index::entry;

// Compares magic.size() bytes, so the caller must have shown that many bytes exist at p; the index
// parsers call this only after require_index_header has checked that the full index header is
// present.
bool has_magic(const std::uint8_t* p, std::string_view magic) {
    return std::memcmp(p, magic.data(), magic.size()) == 0;
}

// Membership table of the metadata variable ids.
std::array<bool, 256> id_set(const std::vector<std::uint8_t>& ids) {
    // 256 slots cover every std::uint8_t value, so indexing by any id stays in range; a duplicate
    // id just sets its slot again.
    std::array<bool, 256> set{};
    for (const std::uint8_t id : ids) set[id] = true;
    return set;
}

// The index occupies [index_offset, index_offset + index_length) of the file; checked again here
// so that the index parsers are safe on their own, not only behind the header checks.
Result<void> require_index_header(std::span<const std::uint8_t> file, std::uint64_t index_offset,
                                  std::uint64_t index_length, std::size_t header_bytes) {
    // The index_offset test comes first so that the subtraction after it cannot wrap. For example,
    // with a 100-byte file, offset 90 and a 32-byte header, 100 - 90 = 10 < 32 fails. The declared
    // length is then checked separately against the whole file.
    if (index_length < header_bytes || index_offset > file.size() ||
        file.size() - index_offset < header_bytes) {
        return fail("index is smaller than its header");
    }
    KIV_TRY(checked_end("index", index_offset, index_length, file.size()));
    return {};
}

// Reads one entry's bytes; refuses non-zero reserved bytes and unknown enumerations.
Result<PlaneEntry> read_plane_entry(const std::uint8_t* p) {
    // Reserved bytes sit in two runs: from the reserved field up to payload_length, and from
    // reserved_tail to the end of the entry. Both runs must be all zero.
    const auto zero = [](std::uint8_t b) { return b == 0; };
    const bool reserved_zero =
        std::all_of(p + entry::reserved, p + entry::payload_length, zero) &&
        std::all_of(p + entry::reserved_tail, p + plane_index::entry_size, zero);
    if (!reserved_zero) return fail("index entry reserved fields must be 0");
    // Unknown predictor or compression codes fail here, before any field is stored.
    KIV_ASSIGN_OR_RETURN(const auto predictor, format::parse_predictor(p[entry::predictor]));
    KIV_ASSIGN_OR_RETURN(const auto compression, format::parse_compression(p[entry::compression]));
    PlaneEntry e;
    e.variable_id = p[entry::variable_id];
    e.predictor = predictor;
    e.compression = compression;
    e.flags = p[entry::flags];
    e.frame_offset = load_u16(p + entry::frame_offset);
    e.dependency_offset = load_u16(p + entry::dependency_offset);
    e.group = load_u16(p + entry::group);
    e.payload_length = load_u32(p + entry::payload_length);
    e.payload_offset = load_u64(p + entry::payload_offset);
    e.decoded_length = load_u32(p + entry::decoded_length);
    e.crc32 = load_u32(p + entry::crc32);
    e.minimum_code = p[entry::minimum_code];
    e.maximum_code = p[entry::maximum_code];
    return e;
}

// Half-open byte range [offset, end) of one payload; end comes from checked_end, so it has not
// overflowed and does not exceed the file size.
struct PayloadRange {
    std::uint64_t offset;
    std::uint64_t end;
};

// Entry rules that need no other entry; collects the payload range of a non-ZERO entry.
Result<void> check_plane_entry(const PlaneEntry& e, const Metadata& metadata,
                               const std::array<bool, 256>& known_ids, std::uint64_t data_offset,
                               std::uint64_t file_size, std::uint64_t dictionary_length,
                               std::vector<PayloadRange>& payloads) {
    // Only flag values 0 and 1 pass. A ZERO entry returns before the range checks, so it adds no
    // payload range and never takes part in the tiling check.
    if (!known_ids[e.variable_id]) return fail("entry references an unknown variableId");
    if (e.flags > 1) return fail("unknown entry flags");
    if (e.compression == Compression::zstd_dict && dictionary_length == 0) {
        return fail("ZSTD_DICT entry requires an embedded dictionary");
    }
    if (e.decoded_length != metadata.plane_length) {
        return fail("entry decodedLength does not match the metadata grid");
    }
    if (e.maximum_code < e.minimum_code) return fail("entry minimumCode exceeds maximumCode");
    if (e.predictor == Predictor::zero) {
        if (e.payload_length != 0) return fail("ZERO entries must have no payload");
        return {};
    }
    if (e.payload_length == 0) return fail("non-ZERO entries must have a payload");
    // This only keeps payloads out of the sections before the data section. Overlap between two
    // payloads is caught later by check_payload_tiling.
    if (e.payload_offset < data_offset) return fail("payload overlaps a structural section");
    KIV_ASSIGN_OR_RETURN(const auto end,
                         checked_end("payload", e.payload_offset, e.payload_length, file_size));
    payloads.push_back({e.payload_offset, end});
    return {};
}

// Payloads sorted by offset must tile the data section, followed only by zero padding.
Result<void> check_payload_tiling(std::span<const std::uint8_t> file,
                                  std::vector<PayloadRange>& payloads, std::uint64_t data_offset,
                                  std::uint64_t file_size) {
    // Writers lay payloads out in entry order, which keeps this linear for every file they produce.
    const auto by_offset = [](const PayloadRange& a, const PayloadRange& b) {
        return a.offset < b.offset;
    };
    // std::is_sorted is linear, so the sort runs only when entry order and offset order differ.
    if (!std::is_sorted(payloads.begin(), payloads.end(), by_offset)) {
        std::sort(payloads.begin(), payloads.end(), by_offset);
    }
    // Walks from data_offset and requires each payload to start exactly where the previous one
    // ended. For example, with data_offset 256 and ranges [256,300) and [300,350), end becomes
    // 350. A duplicated offset also fails, because payloads are never empty. If there are no
    // payloads at all, end stays at data_offset.
    std::uint64_t end = data_offset;
    for (const PayloadRange& p : payloads) {
        if (p.offset != end)
            return fail("payloads must be strictly adjacent with no unindexed gaps");
        end = p.end;
    }
    // The aligned end of the last payload must equal the file size; the bytes between that end and
    // the file size must then be zero.
    KIV_ASSIGN_OR_RETURN(const auto file_end, aligned(end));
    if (file_end != file_size)
        return fail("fileSize must equal the aligned end of the last payload");
    return require_zero(file, end, file_size, "trailing");
}

// Dependency rules of one entry; returns the position of the plane it depends on, if any.
Result<std::optional<std::size_t>> check_dependency(const PlaneLayout& layout, const PlaneEntry& e,
                                                    const std::vector<std::uint16_t>& axis) {
    // RAW and ZERO entries must carry the no_dependency sentinel and yield no dependency. PREVIOUS
    // must sit on the time axis and point to the axis value just before it. ANCHOR may name any
    // frame offset, but that plane must still exist.
    switch (e.predictor) {
        case Predictor::raw:
        case Predictor::zero:
            if (e.dependency_offset != format::no_dependency) {
                return fail("RAW and ZERO entries must have dependencyOffset 65535");
            }
            return std::nullopt;
        case Predictor::previous: {
            // std::lower_bound needs the axis in ascending order. With axis {0,3,6}, an entry at 6
            // must depend on 3, and an entry at 0 fails because no frame precedes it.
            const auto it = std::lower_bound(axis.begin(), axis.end(), e.frame_offset);
            if (it == axis.end() || *it != e.frame_offset) {
                return fail("PREVIOUS entry is not on the time axis");
            }
            if (it == axis.begin())
                return fail("PREVIOUS entry has no preceding frame on the time axis");
            if (e.dependency_offset != *(it - 1)) {
                return fail(
                    "PREVIOUS entry dependencyOffset must reference the preceding frame on the "
                    "time axis");
            }
            break;
        }
        case Predictor::anchor:
            break;
    }
    // The lookup uses the entry's own variable_id, so a dependency never crosses variables. The
    // returned value is the dependency's position in layout.entries.
    const auto found = layout.positions.find(FrameRequest{e.dependency_offset, e.variable_id});
    if (found == layout.positions.end())
        return fail("entry depends on a plane that does not exist");
    if (layout.entries[found->second].group != e.group) {
        return fail("dependencies must stay inside the same temporal group");
    }
    return found->second;
}

// Every dependency chain must end in a base plane. Each entry has at most one dependency, so the
// entries form a functional graph: one colouring walk finds any cycle in time linear in the
// entries.
Result<void> check_chains_acyclic(const std::vector<std::optional<std::size_t>>& dependency) {
    // on_path marks nodes on the current walk and done marks nodes already proven to end in a base
    // plane or a known node. A walk that reaches an on_path node has looped back into itself. For
    // example, with 0→1 and 1→0, the walk from 0 marks 0, then 1, then meets 0 again and fails. An
    // ANCHOR entry that depends on itself fails at once. Each node joins a path only once overall.
    enum : std::uint8_t { unvisited, on_path, done };
    std::vector<std::uint8_t> state(dependency.size(), unvisited);
    std::vector<std::size_t> path;
    for (std::size_t start = 0; start < dependency.size(); ++start) {
        path.clear();
        std::optional<std::size_t> at = start;
        while (at && state[*at] == unvisited) {
            state[*at] = on_path;
            path.push_back(*at);
            at = dependency[*at];
        }
        if (at && state[*at] == on_path) return fail("cyclic or too-deep dependency chain");
        for (const std::size_t p : path) state[p] = done;
    }
    return {};
}

}  // namespace

Result<std::uint64_t> checked_end(std::string_view name, std::uint64_t offset, std::uint64_t length,
                                  std::uint64_t file_size) {
    // offset > UINT64_MAX - length is exactly the case where offset + length would wrap. The
    // returned end is exclusive.
    if (offset > UINT64_MAX - length) return fail("{} range overflows", name);
    const std::uint64_t end = offset + length;
    if (end > file_size) return fail("{} range exceeds file size", name);
    return end;
}

Result<void> require_zero(std::span<const std::uint8_t> file, std::uint64_t from, std::uint64_t to,
                          std::string_view name) {
    // Requires from <= to <= file.size(), which callers establish through checked_end and the
    // file-size match. An empty range (from == to) passes.
    const auto bytes = file.subspan(from, to - from);
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
        return fail("{} padding bytes must be zero", name);
    }
    return {};
}

// Hash lookup keyed by (frame_offset, variable_id); a missing pair becomes an error rather than an
// empty result.
Result<std::size_t> PlaneLayout::entry_position(std::uint16_t frame_offset,
                                                std::uint8_t variable_id) const {
    const auto found = positions.find(FrameRequest{frame_offset, variable_id});
    if (found == positions.end())
        return fail("no plane for the requested variable and forecast hour");
    return found->second;
}

// Follows dependency offsets for one variable, starting at the requested plane, until it reaches a
// RAW or ZERO entry; the base plane is the last element. For example, 6 (PREVIOUS → 3), then 3
// (PREVIOUS → 0), then 0 (RAW) gives {6,3,0}. ANCHOR entries are followed like PREVIOUS. A frame
// offset seen twice, or a chain longer than frame_count + 1, fails. A missing plane fails through
// entry_position.
Result<std::vector<FrameRequest>> PlaneLayout::dependency_chain(std::uint16_t frame_offset,
                                                                std::uint8_t variable_id,
                                                                std::uint32_t frame_count) const {
    std::vector<FrameRequest> chain{FrameRequest{frame_offset, variable_id}};
    std::unordered_set<std::uint16_t> seen{frame_offset};
    for (;;) {
        KIV_ASSIGN_OR_RETURN(const auto position,
                             entry_position(chain.back().frame_offset, variable_id));
        const PlaneEntry& e = entries[position];
        if (e.predictor == Predictor::raw || e.predictor == Predictor::zero) return chain;
        if (!seen.insert(e.dependency_offset).second ||
            chain.size() >= std::size_t{frame_count} + 1) {
            return fail("cyclic or too-deep dependency chain");
        }
        chain.push_back(FrameRequest{e.dependency_offset, variable_id});
    }
}

// Binary search; it relies on variables being strictly ascending by variable_id, which
// read_variable_table enforces. It returns the table position, or nullopt when the id is absent.
std::optional<std::size_t> TiledLayout::variable_position(std::uint8_t variable_id) const {
    const auto it = std::lower_bound(
        variables.begin(), variables.end(), variable_id,
        [](const VariableEntry& entry, std::uint8_t id) { return entry.variable_id < id; });
    if (it == variables.end() || it->variable_id != variable_id) return std::nullopt;
    return static_cast<std::size_t>(it - variables.begin());
}

// Checks the index header fields first, then the counts, then all entries.
Result<PlaneLayout> parse_plane_index(std::span<const std::uint8_t> file, const Metadata& metadata,
                                      std::uint64_t index_offset, std::uint64_t index_length,
                                      std::uint64_t data_offset, std::uint64_t file_size,
                                      std::uint64_t dictionary_length) {
    KIV_TRY(require_index_header(file, index_offset, index_length, plane_index::header_size));
    const std::uint8_t* index = file.data() + index_offset;
    if (!has_magic(index, plane_index::magic)) return fail("invalid index magic");
    if (load_u16(index + plane_index::entry_size_field) != plane_index::entry_size)
        return fail("index entrySize must be 40 for v1");
    if (load_u16(index + plane_index::version) != 1) return fail("index version must be 1");
    if (load_u32(index + plane_index::reserved) != 0) return fail("index reserved must be 0");
    const std::uint64_t entry_count = load_u32(index + plane_index::entry_count);
    // The expected count is computed in 64 bits, so multiplying the variable count by frame_count
    // cannot wrap.
    if (entry_count != std::uint64_t{metadata.variable_ids.size()} * metadata.frame_count) {
        return fail("entryCount does not match metadata");
    }
    // plane_index::length(n) is used both for the total size and, in the loop below, as the byte
    // offset of entry i. The index must therefore be exactly the header plus entry_count entries.
    if (index_length != plane_index::length(entry_count)) {
        return fail("indexLength does not match entryCount");
    }

    PlaneLayout layout;
    layout.entries.reserve(entry_count);
    // All entries are read before any cross-entry check, because dependencies may refer to later
    // entries.
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        KIV_ASSIGN_OR_RETURN(auto entry, read_plane_entry(index + plane_index::length(i)));
        layout.entries.push_back(entry);
    }

    const auto known_ids = id_set(metadata.variable_ids);
    std::vector<PayloadRange> payloads;
    payloads.reserve(entry_count);
    layout.positions.reserve(entry_count);
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        const PlaneEntry& e = layout.entries[i];
        if (i > 0) {
            const PlaneEntry& before = layout.entries[i - 1];
            // Strictly ascending (variable_id, frame_offset) also makes the keys unique, so the
            // emplace below never meets an existing key.
            if (std::pair(e.variable_id, e.frame_offset) <=
                std::pair(before.variable_id, before.frame_offset)) {
                return fail("index entries must be sorted and unique by (variableId, frameOffset)");
            }
        }
        KIV_TRY(check_plane_entry(e, metadata, known_ids, data_offset, file_size, dictionary_length,
                                  payloads));
        layout.positions.emplace(FrameRequest{e.frame_offset, e.variable_id}, i);
    }

    // Every metadata variable must have a plane at every axis offset. When frame_offsets holds
    // frame_count values, this, together with the count check and uniqueness, leaves no entries
    // off the grid.
    for (const std::uint8_t id : metadata.variable_ids) {
        for (const std::uint16_t offset : metadata.frame_offsets) {
            if (!layout.positions.contains(FrameRequest{offset, id})) {
                return fail("a variable does not cover every frame of the axis");
            }
        }
    }

    // Runs after the loop because the payload ranges are collected by check_plane_entry.
    KIV_TRY(check_payload_tiling(file, payloads, data_offset, file_size));

    std::vector<std::optional<std::size_t>> dependency;
    dependency.reserve(layout.entries.size());
    // Dependencies are resolved only after positions is complete. The acyclicity check needs the
    // full position vector, indexed like entries.
    for (const PlaneEntry& e : layout.entries) {
        KIV_ASSIGN_OR_RETURN(auto position, check_dependency(layout, e, metadata.frame_offsets));
        dependency.push_back(position);
    }
    KIV_TRY(check_chains_acyclic(dependency));
    return layout;
}

namespace {

// Accepts only RAW or PREVIOUS predictors with zero reserved bytes, then requires strictly
// ascending ids that each appear in the metadata. Since the caller has already matched the count
// to the metadata's variable count, the table lists that many distinct known ids.
Result<std::vector<VariableEntry>> read_variable_table(const std::uint8_t* p, std::size_t count,
                                                       const Metadata& metadata) {
    std::vector<VariableEntry> variables;
    variables.reserve(count);
    for (std::size_t i = 0; i < count; ++i, p += tiled_index::variable_entry_size) {
        if (load_u16(p + tiled_index::variable_entry::reserved) != 0)
            return fail("variable entry reserved must be 0");
        KIV_ASSIGN_OR_RETURN(const auto predictor,
                             format::parse_predictor(p[tiled_index::variable_entry::predictor]));
        if (predictor != Predictor::raw && predictor != Predictor::previous) {
            return fail("v2 predictors must be RAW or PREVIOUS");
        }
        variables.push_back({p[tiled_index::variable_entry::variable_id], predictor});
    }
    for (std::size_t i = 1; i < variables.size(); ++i) {
        if (variables[i].variable_id <= variables[i - 1].variable_id) {
            return fail("variable entries must be sorted and unique by variableId");
        }
    }
    const auto known_ids = id_set(metadata.variable_ids);
    for (const VariableEntry& v : variables) {
        if (!known_ids[v.variable_id])
            return fail("variable entries do not match the metadata variables");
    }
    return variables;
}

// Fills frames so that each axis frame maps to (group index, position in group). For example,
// groups of 3 and 2 frames with frame_count 5 give (0,0),(0,1),(0,2),(1,0),(1,1). group_fault
// judges each group against the running total; the error for each result is mapped here.
Result<void> read_group_table(const std::uint8_t* p, std::size_t count, std::uint32_t frame_count,
                              TiledLayout& layout) {
    layout.groups.reserve(count);
    layout.frames.resize(frame_count);
    std::uint32_t total = 0;
    for (std::size_t g = 0; g < count; ++g, p += tiled_index::group_entry_size) {
        KIV_ASSIGN_OR_RETURN(const auto group,
                             GroupEntry::unpack(std::span<const std::uint8_t, 4>(p, 4)));
        switch (format::group_fault(group, total)) {
            case format::GroupFault::empty:
                return fail("a temporal group must hold at least one frame");
            case format::GroupFault::misplaced:
                return fail("temporal groups must partition the axis in order");
            case format::GroupFault::none:
                break;
        }
        // Checked before filling frames, so no write lands past the frame_count slots sized above.
        if (total + group.frame_count > frame_count)
            return fail("temporal groups overrun the axis");
        for (std::uint8_t k = 0; k < group.frame_count; ++k) {
            layout.frames[total + k] = FramePlace{static_cast<std::uint16_t>(g), k};
        }
        total += group.frame_count;
        layout.groups.push_back(group);
    }
    // The groups must cover the axis exactly; falling short fails as well as overrunning.
    if (total != frame_count)
        return fail("temporal groups must end exactly at the axis frameCount");
    return {};
}

}  // namespace

// Reads the fixed header, the compression mode, the counts and the tile geometry. It then walks
// the variable, group and chunk tables in that order, as they follow one another after the header.
Result<TiledLayout> parse_tiled_index(std::span<const std::uint8_t> file, const Metadata& metadata,
                                      std::uint64_t index_offset, std::uint64_t index_length,
                                      std::uint64_t data_offset, std::uint64_t file_size,
                                      std::uint64_t dictionary_length) {
    KIV_TRY(require_index_header(file, index_offset, index_length, tiled_index::header_size));
    const std::uint8_t* index = file.data() + index_offset;
    if (!has_magic(index, tiled_index::magic)) return fail("invalid index magic");
    if (load_u16(index + tiled_index::version) != 2) return fail("index version must be 2");
    if (load_u16(index + tiled_index::header_size_field) != tiled_index::header_size)
        return fail("index headerSize must be 32 for v2");
    if (load_u32(index + tiled_index::reserved) != 0 ||
        load_u64(index + tiled_index::reserved_long) != 0)
        return fail("index reserved words must be 0");

    KIV_ASSIGN_OR_RETURN(const auto compression,
                         format::parse_compression(index[tiled_index::compression]));
    // A dictionary-based mode needs an embedded dictionary, and the uncompressed mode is refused
    // outright for v2.
    if (compression == Compression::zstd_dict && dictionary_length == 0) {
        return fail("ZSTD_DICT requires an embedded dictionary");
    }
    if (compression == Compression::none) return fail("v2 chunks must be Zstandard frames");

    const std::uint16_t tile_width = load_u16(index + tiled_index::tile_width);
    const std::uint16_t tile_height = load_u16(index + tiled_index::tile_height);
    const std::uint16_t group_count = load_u16(index + tiled_index::group_count);
    const std::uint8_t variable_count = index[tiled_index::variable_count];
    const std::uint64_t chunk_count = load_u32(index + tiled_index::chunk_count);
    if (group_count == 0 || variable_count == 0) {
        return fail("a v2 file must declare at least one group and one variable");
    }
    if (variable_count != metadata.variable_ids.size()) {
        return fail("index variableCount does not match the metadata variables");
    }
    TiledLayout layout;
    layout.geometry = TileGeometry{metadata.width, metadata.height, tile_width, tile_height};
    KIV_TRY(layout.geometry.check_tile_size());
    layout.compression = compression;
    // Computed in 64 bits: there is one chunk per tile, per variable and per group.
    if (chunk_count != std::uint64_t{layout.geometry.count()} * variable_count * group_count) {
        return fail("chunkCount does not match groupCount x tileCount x variableCount");
    }
    // The index length is checked against all three tables before any table is walked.
    if (index_length != tiled_index::length(variable_count, group_count, chunk_count)) {
        return fail("indexLength does not match the index tables");
    }

    const std::uint8_t* table = index + tiled_index::header_size;
    KIV_ASSIGN_OR_RETURN(auto variables, read_variable_table(table, variable_count, metadata));
    layout.variables = std::move(variables);
    table += tiled_index::variable_entry_size * variable_count;

    KIV_TRY(read_group_table(table, group_count, metadata.frame_count, layout));
    table += tiled_index::group_entry_size * group_count;

    layout.chunks.reserve(chunk_count);
    layout.chunk_offsets.reserve(chunk_count);
    // Chunk offsets are not stored; each one is the running end of the previous chunk, starting at
    // data_offset. For example, with data_offset 512 and lengths 100 and 40, the offsets are 512
    // and 612 and the end is 652. Empty chunks are refused, so no two chunks share an offset.
    std::uint64_t offset = data_offset;
    for (std::uint64_t i = 0; i < chunk_count; ++i, table += tiled_index::chunk_entry_size) {
        const ChunkEntry chunk{load_u32(table + tiled_index::chunk_entry::compressed_length),
                               load_u32(table + tiled_index::chunk_entry::crc32)};
        if (chunk.compressed_length == 0) return fail("a chunk must have a payload");
        KIV_ASSIGN_OR_RETURN(const auto end,
                             checked_end("chunk", offset, chunk.compressed_length, file_size));
        layout.chunks.push_back(chunk);
        layout.chunk_offsets.push_back(offset);
        offset = end;
    }
    // As for v1 payloads, the aligned end of the last chunk must equal the file size, with zero
    // bytes in between.
    KIV_ASSIGN_OR_RETURN(const auto file_end, aligned(offset));
    if (file_end != file_size) return fail("fileSize must equal the aligned end of the last chunk");
    KIV_TRY(require_zero(file, offset, file_size, "trailing"));
    return layout;
}

namespace {

// The sections are where the header says, aligned, inside the file and zero-padded.
Result<Sections> parse_header(std::span<const std::uint8_t> file, std::uint16_t& version) {
    // version is written as soon as it is read, so the caller's field may hold a rejected value
    // when this fails.
    if (file.size() < header::size) return fail("file is smaller than the fixed header");
    const std::uint8_t* h = file.data();
    if (std::memcmp(h, format::magic, sizeof format::magic) != 0)
        return fail("invalid magic, not a Kiv file");
    version = load_u16(h + header::version);
    if (version != 1 && version != 2) return fail("unsupported Kiv version");
    if (load_u16(h + header::header_size) != header::size) return fail("headerSize must be 80");
    if (load_u32(h + header::flags) != 0) return fail("header flags must be 0");

    Sections s;
    s.file_size = load_u64(h + header::file_size);
    s.metadata_offset = load_u64(h + header::metadata_offset);
    s.metadata_length = load_u64(h + header::metadata_length);
    s.index_offset = load_u64(h + header::index_offset);
    s.index_length = load_u64(h + header::index_length);
    s.data_offset = load_u64(h + header::data_offset);
    s.dictionary_offset = load_u64(h + header::dictionary_offset);
    s.dictionary_length = load_u64(h + header::dictionary_length);

    // Tying file_size to the real length lets every later checked_end against s.file_size also
    // bound reads of file.
    if (s.file_size != file.size()) return fail("header fileSize does not match actual length");
    // The metadata starts right after the fixed header, and the index starts at the aligned end of
    // the metadata. The optional dictionary starts at the aligned end of the index, and the data
    // starts at the aligned end of whichever section came last.
    if (s.metadata_offset != header::size) return fail("metadataOffset must be 80");
    KIV_ASSIGN_OR_RETURN(const auto metadata_end, checked_end("metadata", s.metadata_offset,
                                                              s.metadata_length, s.file_size));
    KIV_ASSIGN_OR_RETURN(const auto index_start, aligned(metadata_end));
    if (s.index_offset != index_start)
        return fail("indexOffset must immediately follow aligned metadata");
    KIV_ASSIGN_OR_RETURN(const auto index_end,
                         checked_end("index", s.index_offset, s.index_length, s.file_size));
    KIV_ASSIGN_OR_RETURN(const auto index_padded, aligned(index_end));

    std::uint64_t dictionary_end = 0;
    if (s.dictionary_length > 0) {
        if (s.dictionary_offset != index_padded) {
            return fail("dictionaryOffset must immediately follow the aligned index");
        }
        KIV_ASSIGN_OR_RETURN(const auto end, checked_end("dictionary", s.dictionary_offset,
                                                         s.dictionary_length, s.file_size));
        dictionary_end = end;
        KIV_ASSIGN_OR_RETURN(const auto data_start, aligned(dictionary_end));
        if (s.data_offset != data_start)
            return fail("dataOffset must immediately follow the previous aligned section");
    } else {
        if (s.dictionary_offset != 0)
            return fail("dictionaryOffset must be 0 when no dictionary is embedded");
        if (s.data_offset != index_padded)
            return fail("dataOffset must immediately follow the previous aligned section");
    }
    // This keeps data_offset usable as a start for require_zero and for the payload checks.
    if (s.data_offset > s.file_size) return fail("dataOffset exceeds file size");

    // Each gap between one section's end and the next section's start must be zero bytes; which
    // gaps exist depends on whether a dictionary is present.
    KIV_TRY(require_zero(file, metadata_end, s.index_offset, "metadata"));
    if (s.dictionary_length > 0) {
        KIV_TRY(require_zero(file, index_end, s.dictionary_offset, "index"));
        KIV_TRY(require_zero(file, dictionary_end, s.data_offset, "dictionary"));
    } else {
        KIV_TRY(require_zero(file, index_end, s.data_offset, "index"));
    }
    return s;
}

}  // namespace

Result<Structure> parse_structure(std::span<const std::uint8_t> file) {
    Structure structure;
    // parse_header writes the version straight into structure.version, and the branch below relies
    // on it having been limited to 1 or 2.
    KIV_ASSIGN_OR_RETURN(auto sections, parse_header(file, structure.version));
    structure.sections = sections;
    const Sections& s = structure.sections;

    // The subspan lies inside the file because parse_header checked the metadata range against a
    // file size equal to file.size().
    const auto metadata_bytes = file.subspan(s.metadata_offset, s.metadata_length);
    KIV_ASSIGN_OR_RETURN(auto metadata, parse_metadata(metadata_bytes));
    structure.metadata = std::move(metadata);
    // A separate copy of the metadata bytes is kept alongside the parsed record.
    structure.metadata_text.assign(metadata_bytes.begin(), metadata_bytes.end());

    // The metadata is parsed first because both index parsers validate against its variables,
    // frames and grid. Any version other than 1 reaching this point is 2.
    if (structure.version == 1) {
        KIV_ASSIGN_OR_RETURN(
            auto layout, parse_plane_index(file, structure.metadata, s.index_offset, s.index_length,
                                           s.data_offset, s.file_size, s.dictionary_length));
        structure.layout = std::move(layout);
    } else {
        KIV_ASSIGN_OR_RETURN(
            auto layout, parse_tiled_index(file, structure.metadata, s.index_offset, s.index_length,
                                           s.data_offset, s.file_size, s.dictionary_length));
        structure.layout = std::move(layout);
    }
    return structure;
}

}  // namespace kiv::decode
