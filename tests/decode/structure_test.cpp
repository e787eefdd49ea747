/*
 * Checks that parse_structure refuses malformed Kiv containers with exact error messages and
 * accepts well-formed version 1 (plane index) and version 2 (tiled index) files. Each refusal case
 * builds a valid container through testing::build_v1 or build_v2, applies one Mutation that edits
 * header or index bytes in place, and passes it to error_of, which runs the parser. The
 * parameterised Refused suite then compares the message, so each case also pins which check fires
 * first when several could. The remaining tests exercise the helpers aligned, checked_end and
 * require_zero, plus the lookups on the parsed PlaneLayout and TiledLayout.
 */
#include "decode/structure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "support/container_builder.hpp"

namespace kiv::decode {
namespace {

using testing::Container;
using testing::PlaneCoding;
using testing::Planes;
using testing::V1Options;
using testing::V2Options;

namespace header = format::header;
namespace plane_index = format::plane_index;
namespace entry = format::plane_index::entry;
namespace tiled_index = format::tiled_index;

// Version 1 fixture: 5 x 3 grid, frames 0, 3, 6, variables 1 and 2.
Planes v1_planes() {
    // Two variables times three frames gives the six plane entries that frame_major, entry(5) and
    // the layout tests rely on.
    return testing::smooth_planes(5, 3, {0, 3, 6}, {1, 2});
}

// Version 2 fixture: 5 x 3 grid in 2 x 2 tiles (narrow right column, short bottom row), frames
// 0, 1, 2 in groups [0,1) and [1,3), one variable; the index length is 4 mod 8, so it is padded.
Planes v2_planes() {
    // With 2 x 2 tiles the 5 x 3 grid has 3 tile columns and 2 tile rows, so 6 tiles; 2 groups x 6
    // tiles x 1 variable gives the 12 chunks checked below.
    return testing::smooth_planes(5, 3, {0, 1, 2}, {4});
}
V2Options v2_options() {
    V2Options o;
    o.tile_width = 2;
    o.tile_height = 2;
    // Each pair is (first frame, frame count), so {1, 2} covers frames 1 and 2.
    o.groups = {{0, 1}, {1, 2}};
    return o;
}

// Metadata whose end is not a multiple of 8, so that the metadata section is padded.
std::string unaligned_metadata(const Planes& p) {
    std::string text =
        testing::metadata_document(p.width, p.height, p.frame_offsets, p.variable_ids);
    // Metadata starts right after the 80-byte header. If its end already falls on a multiple of 8,
    // a trailing space moves it off; for example 48 bytes of text ends at 128, so the space makes
    // it 129, padded to 136.
    if ((80 + text.size()) % 8 == 0) text += ' ';
    return text;
}

using Mutation = std::function<void(Container&)>;

// Every call builds a fresh container, so one case's edits never leak into another; with no
// mutation the result is the unmodified valid file.
Container v1(const Mutation& mutate = {}, V1Options options = {}) {
    Container c = testing::build_v1(v1_planes(), options);
    if (mutate) mutate(c);
    return c;
}

// The planes parameter lets a case change the variable set while keeping the default tiling and
// groups.
Container v2(const Mutation& mutate = {}, V2Options options = v2_options(),
             const Planes& planes = v2_planes()) {
    Container c = testing::build_v2(planes, options);
    if (mutate) mutate(c);
    return c;
}

// A wrongly accepted file yields "<accepted>" instead of an error, so the failing EXPECT_EQ shows
// the expected message next to that marker.
std::string error_of(const Container& c) {
    const auto parsed = parse_structure(c.bytes);
    return parsed ? std::string("<accepted>") : parsed.error();
}

// make is called inside the test body, so each parameter gets a freshly built container; message
// must match the parser's error text exactly.
struct Case {
    const char* name;
    std::function<Container()> make;
    const char* message;
};

class Refused : public ::testing::TestWithParam<Case> {};

// make() is called once per test, and the container it builds is passed straight to error_of.
TEST_P(Refused, WithItsMessage) {
    EXPECT_EQ(error_of(GetParam().make()), GetParam().message);
}

// gtest uses this as the test-name suffix, so names must be unique within one instantiation and
// contain only letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Header checks, roughly in the order the parser applies them: total size, magic, version and
// fixed fields, then each section's range, offset and padding.
const Case header_cases[] = {
    {"shorter_than_header", [] { return v1([](Container& c) { c.bytes.resize(79); }); },
     "file is smaller than the fixed header"},
    {"exactly_80_bytes", [] { return v1([](Container& c) { c.bytes.resize(80); }); },
     "header fileSize does not match actual length"},
    {"exactly_80_bytes_consistent_size",
     [] {
         return v1([](Container& c) {
             c.bytes.resize(80);
             // Without matching fileSize to the new 80-byte length, the fileSize check would fire
             // first, as in the case above; with it, the metadata range is the first thing found
             // wrong.
             c.put64(header::file_size, header::size);
         });
     },
     "metadata range exceeds file size"},
    {"magic", [] { return v1([](Container& c) { c.put8(3, 1); }); },
     "invalid magic, not a Kiv file"},
    {"version", [] { return v1([](Container& c) { c.put16(header::version, 3); }); },
     "unsupported Kiv version"},
    {"header_size", [] { return v1([](Container& c) { c.put16(header::header_size, 81); }); },
     "headerSize must be 80"},
    {"flags", [] { return v1([](Container& c) { c.put32(header::flags, 1); }); },
     "header flags must be 0"},
    {"file_size",
     [] { return v1([](Container& c) { c.put64(header::file_size, c.bytes.size() + 8); }); },
     "header fileSize does not match actual length"},
    {"metadata_offset",
     [] { return v1([](Container& c) { c.put64(header::metadata_offset, 88); }); },
     "metadataOffset must be 80"},
    {"metadata_length_overflows",
     [] { return v1([](Container& c) { c.put64(header::metadata_length, UINT64_MAX - 8); }); },
     "metadata range overflows"},
    {"metadata_beyond_file",
     [] { return v1([](Container& c) { c.put64(header::metadata_length, c.bytes.size()); }); },
     "metadata range exceeds file size"},
    {"index_offset",
     [] { return v1([](Container& c) { c.put64(header::index_offset, c.index_offset + 8); }); },
     "indexOffset must immediately follow aligned metadata"},
    {"index_length_overflows",
     [] { return v1([](Container& c) { c.put64(header::index_length, UINT64_MAX); }); },
     "index range overflows"},
    {"index_beyond_file",
     [] { return v1([](Container& c) { c.put64(header::index_length, c.bytes.size()); }); },
     "index range exceeds file size"},
    {"dictionary_offset_without_dictionary",
     [] { return v1([](Container& c) { c.put64(header::dictionary_offset, 8); }); },
     "dictionaryOffset must be 0 when no dictionary is embedded"},
    {"data_offset_after_index",
     [] { return v1([](Container& c) { c.put64(header::data_offset, c.data_offset + 8); }); },
     "dataOffset must immediately follow the previous aligned section"},
    {"data_offset_beyond_file",
     [] {
         // The file ends with an index whose end is not aligned: the aligned data offset lies past
         // it.
         return v2([](Container& c) {
             // The v2 index length is 4 mod 8, so cutting the file right after the index leaves
             // the next aligned offset 4 bytes past the end.
             c.bytes.resize(c.index_offset + c.index_length);
             // Keeping fileSize consistent lets the parser get past the length check and reach the
             // dataOffset test.
             c.put64(header::file_size, c.bytes.size());
         });
     },
     "dataOffset exceeds file size"},
    {"metadata_padding",
     [] {
         V1Options o;
         o.metadata_text = unaligned_metadata(v1_planes());
         // Offset 80 + metadata_length is the first padding byte after the metadata text, which
         // exists only because unaligned_metadata forced an unaligned end.
         return v1([](Container& c) { c.put8(80 + c.metadata_length, 1); }, o);
     },
     "metadata padding bytes must be zero"},
    {"index_padding",
     [] { return v2([](Container& c) { c.put8(c.index_offset + c.index_length, 1); }); },
     "index padding bytes must be zero"},
    {"metadata_document_error",
     [] {
         V1Options o;
         // Valid JSON that is not an object, so the error comes from the metadata document check
         // and not from a structural one.
         o.metadata_text = "[]";
         return v1({}, o);
     },
     "metadata must be a JSON object"},
};
INSTANTIATE_TEST_SUITE_P(Header, Refused, ::testing::ValuesIn(header_cases), case_name);

// Same v2 layout as v2_options plus an embedded dictionary, used by the dictionary cases and the
// acceptance test.
V2Options with_dictionary() {
    V2Options o = v2_options();
    o.dictionary = {1, 2, 3, 4, 5};  // ends unaligned, so the dictionary section is padded
    return o;
}

const Case dictionary_cases[] = {
    {"dictionary_offset",
     [] {
         // Moving the offset by one alignment step keeps it aligned, so only the rule that it must
         // directly follow the index is broken.
         return v2(
             [](Container& c) { c.put64(header::dictionary_offset, c.dictionary_offset + 8); },
             with_dictionary());
     },
     "dictionaryOffset must immediately follow the aligned index"},
    {"dictionary_length_overflows",
     [] {
         // Any dictionary offset above 4 makes offset + length wrap past UINT64_MAX, and the
         // dictionary always sits after the 80-byte header.
         return v2([](Container& c) { c.put64(header::dictionary_length, UINT64_MAX - 4); },
                   with_dictionary());
     },
     "dictionary range overflows"},
    {"dictionary_beyond_file",
     [] {
         // A length equal to the whole file cannot fit once the nonzero dictionary offset is
         // added.
         return v2([](Container& c) { c.put64(header::dictionary_length, c.bytes.size()); },
                   with_dictionary());
     },
     "dictionary range exceeds file size"},
    {"data_offset_after_dictionary",
     [] {
         // With a dictionary present, dataOffset must follow the aligned dictionary end instead of
         // the index end.
         return v2([](Container& c) { c.put64(header::data_offset, c.data_offset + 8); },
                   with_dictionary());
     },
     "dataOffset must immediately follow the previous aligned section"},
    {"index_padding_before_dictionary",
     [] { return v2([](Container& c) { c.put8(c.dictionary_offset - 1, 1); }, with_dictionary()); },
     "index padding bytes must be zero"},
    {"dictionary_padding",
     [] { return v2([](Container& c) { c.put8(c.data_offset - 1, 1); }, with_dictionary()); },
     "dictionary padding bytes must be zero"},
};
// All these cases use with_dictionary, since dictionary checks need a dictionary section to exist.
INSTANTIATE_TEST_SUITE_P(Dictionary, Refused, ::testing::ValuesIn(dictionary_cases), case_name);

// Rewrites the v1 entries in (frameOffset, variableId) order.
void frame_major(Container& c) {
    // Copies the six entries out before reordering, because sorting in place would overwrite
    // entries that are still to be read.
    std::vector<std::vector<std::uint8_t>> entries;
    for (std::size_t i = 0; i < 6; ++i) {
        entries.emplace_back(c.bytes.begin() + c.entry(i),
                             c.bytes.begin() + c.entry(i) + plane_index::entry_size);
    }
    // The sort is stable, so the original variable-major order (1,0),(1,3),(1,6),(2,0),(2,3),(2,6)
    // becomes (1,0),(2,0),(1,3),(2,3),(1,6),(2,6), with variable 1 still first within each frame.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return format::load_u16(a.data() + entry::frame_offset) <
               format::load_u16(b.data() + entry::frame_offset);
    });
    for (std::size_t i = 0; i < 6; ++i)
        std::copy(entries[i].begin(), entries[i].end(), c.bytes.begin() + c.entry(i));
}

// The coding function is called per plane; the callers here treat its second argument as the
// frame's position on the axis.
V1Options coded(std::function<PlaneCoding(std::size_t, std::size_t)> coding) {
    V1Options o;
    o.coding = std::move(coding);
    return o;
}

// Frame 2 of each variable rests on frame 1 through PREVIOUS.
V1Options previous_at_frame_2() {
    // Position 2 is frame offset 6, so its PREVIOUS dependency is frame offset 3, the value
    // PlaneLayout.ParsesEntriesInIndexOrder checks.
    return coded([](std::size_t, std::size_t f) {
        return f == 2 ? PlaneCoding{format::Predictor::previous} : PlaneCoding{};
    });
}

// Payloads stored uncompressed: 15 bytes each, so the data section ends unaligned.
V1Options uncompressed() {
    // 5 x 3 codes stored raw give 15 bytes per payload; six of them end at 90 bytes, which is not
    // a multiple of 8, so trailing padding exists.
    return coded([](std::size_t, std::size_t) {
        return PlaneCoding{format::Predictor::raw, format::Compression::none};
    });
}

// Plane-index cases: index header fields first, then per-entry byte checks, then ordering, payload
// ranges and dependency rules.
const Case plane_index_cases[] = {
    {"index_shorter_than_header",
     [] {
         return v1([](Container& c) {
             c.put64(header::index_length, 8);
             // dataOffset is moved to match the shortened index, so only the index-size check can
             // fail.
             c.put64(header::data_offset, c.index_offset + 8);
         });
     },
     "index is smaller than its header"},
    {"index_magic",
     [] {
         // Changes only the last byte of the index magic, so a prefix-only comparison would not
         // catch it.
         return v1(
             [](Container& c) { c.put8(c.index_offset + plane_index::magic.size() - 1, '2'); });
     },
     "invalid index magic"},
    {"entry_size",
     [] {
         // Any value other than 40 must be refused for v1.
         return v1(
             [](Container& c) { c.put16(c.index_offset + plane_index::entry_size_field, 41); });
     },
     "index entrySize must be 40 for v1"},
    {"index_version",
     [] { return v1([](Container& c) { c.put16(c.index_offset + plane_index::version, 2); }); },
     "index version must be 1"},
    {"index_reserved",
     [] { return v1([](Container& c) { c.put32(c.index_offset + plane_index::reserved, 1); }); },
     "index reserved must be 0"},
    {"entry_count",
     [] { return v1([](Container& c) { c.put32(c.index_offset + plane_index::entry_count, 5); }); },
     "entryCount does not match metadata"},
    {"index_length",
     [] {
         V1Options o;
         o.extra_index_bytes = 8;
         // Eight extra bytes keep the index aligned but make indexLength exceed what entryCount
         // implies.
         return v1({}, o);
     },
     "indexLength does not match entryCount"},
    {"entry_reserved_middle",
     [] { return v1([](Container& c) { c.put8(c.entry(1) + entry::reserved + 1, 1); }); },
     "index entry reserved fields must be 0"},
    {"entry_reserved_tail",
     [] { return v1([](Container& c) { c.put8(c.entry(5) + plane_index::entry_size - 1, 1); }); },
     "index entry reserved fields must be 0"},
    {"predictor", [] { return v1([](Container& c) { c.put8(c.entry(0) + entry::predictor, 4); }); },
     "unknown predictor 4"},
    {"compression",
     [] { return v1([](Container& c) { c.put8(c.entry(0) + entry::compression, 3); }); },
     "unknown compression 3"},
    {"bytes_checked_before_order",
     [] {
         return v1([](Container& c) {
             frame_major(c);
             // Both the order and a byte field are wrong; the expected message shows that
             // per-entry byte checks run before the ordering check.
             c.put8(c.entry(5) + entry::predictor, 200);
         });
     },
     "unknown predictor 200"},
    {"frame_major_order", [] { return v1(frame_major); },
     "index entries must be sorted and unique by (variableId, frameOffset)"},
    {"duplicate_entry",
     [] {
         return v1([](Container& c) {
             // Entry 1 becomes a second copy of entry 0, so the key repeats and the strict
             // ordering rule rejects it.
             std::copy_n(c.bytes.begin() + c.entry(0), plane_index::entry_size,
                         c.bytes.begin() + c.entry(1));
         });
     },
     "index entries must be sorted and unique by (variableId, frameOffset)"},
    {"unknown_variable", [] { return v1([](Container& c) { c.put8(c.entry(3), 9); }); },
     "entry references an unknown variableId"},
    {"entry_flags", [] { return v1([](Container& c) { c.put8(c.entry(2) + entry::flags, 2); }); },
     "unknown entry flags"},
    {"dictionary_entry_without_dictionary",
     [] { return v1([](Container& c) { c.put8(c.entry(2) + entry::compression, 2); }); },
     "ZSTD_DICT entry requires an embedded dictionary"},
    {"decoded_length",
     [] { return v1([](Container& c) { c.put32(c.entry(2) + entry::decoded_length, 16); }); },
     "entry decodedLength does not match the metadata grid"},
    {"code_range",
     [] {
         return v1([](Container& c) {
             c.put8(c.entry(2) + entry::minimum_code, 200);
             // Each byte is a legal value on its own; only their order (200 above 100) is wrong.
             c.put8(c.entry(2) + entry::maximum_code, 100);
         });
     },
     "entry minimumCode exceeds maximumCode"},
    {"zero_with_payload",
     [] { return v1([](Container& c) { c.put8(c.entry(2) + entry::predictor, 3); }); },
     "ZERO entries must have no payload"},
    {"missing_payload",
     [] { return v1([](Container& c) { c.put32(c.entry(2) + entry::payload_length, 0); }); },
     "non-ZERO entries must have a payload"},
    {"payload_before_data",
     [] {
         return v1(
             [](Container& c) { c.put64(c.entry(0) + entry::payload_offset, c.data_offset - 8); });
     },
     "payload overlaps a structural section"},
    {"payload_range_overflows",
     [] {
         return v1(
             [](Container& c) { c.put64(c.entry(1) + entry::payload_offset, UINT64_MAX - 2); });
     },
     "payload range overflows"},
    {"payload_beyond_file",
     [] {
         return v1(
             [](Container& c) { c.put64(c.entry(1) + entry::payload_offset, c.bytes.size() - 1); });
     },
     "payload range exceeds file size"},
    {"frame_off_axis",
     [] { return v1([](Container& c) { c.put16(c.entry(2) + entry::frame_offset, 7); }); },
     "a variable does not cover every frame of the axis"},
    {"payload_gap",
     [] {
         return v1([](Container& c) {
             // Shifting one payload by a byte breaks the rule that each payload starts exactly
             // where the previous one ends.
             c.put64(c.entry(0) + entry::payload_offset,
                     c.get64(c.entry(0) + entry::payload_offset) + 1);
         });
     },
     "payloads must be strictly adjacent with no unindexed gaps"},
    {"file_longer_than_payloads", [] { return v1([](Container& c) { c.grow(8); }); },
     "fileSize must equal the aligned end of the last payload"},
    {"trailing_padding",
     [] { return v1([](Container& c) { c.bytes.back() = 1; }, uncompressed()); },
     "trailing padding bytes must be zero"},
    {"raw_with_dependency",
     [] { return v1([](Container& c) { c.put16(c.entry(0) + entry::dependency_offset, 0); }); },
     "RAW and ZERO entries must have dependencyOffset 65535"},
    {"previous_at_first_frame",
     [] { return v1([](Container& c) { c.put8(c.entry(0) + entry::predictor, 2); }); },
     "PREVIOUS entry has no preceding frame on the time axis"},
    {"previous_skips_a_frame",
     [] {
         // Entry 2 is variable 1 at frame offset 6; pointing its PREVIOUS dependency at 0 instead
         // of 3 skips frame 3.
         return v1([](Container& c) { c.put16(c.entry(2) + entry::dependency_offset, 0); },
                   previous_at_frame_2());
     },
     "PREVIOUS entry dependencyOffset must reference the preceding frame on the time axis"},
    {"anchor_missing",
     [] {
         return v1([](Container& c) {
             c.put8(c.entry(1) + entry::predictor, 1);
             // Predictor value 1 makes the entry depend on another plane, and frame offset 99 is
             // not on the axis.
             c.put16(c.entry(1) + entry::dependency_offset, 99);
         });
     },
     "entry depends on a plane that does not exist"},
    {"anchor_across_groups",
     [] {
         // Frame position 0 gets a different fourth field from positions 1 and 2, and position 2
         // depends on frame offset 0, so its dependency crosses that boundary.
         return v1({}, coded([](std::size_t, std::size_t f) {
                       if (f == 2)
                           return PlaneCoding{format::Predictor::anchor, format::Compression::zstd,
                                              0, 1};
                       return PlaneCoding{format::Predictor::raw, format::Compression::zstd, 0,
                                          std::uint16_t(f == 0 ? 0 : 1)};
                   }));
     },
     "dependencies must stay inside the same temporal group"},
    {"anchor_cycle",
     [] {
         return v1([](Container& c) {
             c.put8(c.entry(1) + entry::predictor, 1);
             // Frame 3 now depends on frame 6 and frame 6 on frame 3, a two-step cycle for
             // variable 1.
             c.put16(c.entry(1) + entry::dependency_offset, 6);
             c.put8(c.entry(2) + entry::predictor, 1);
             c.put16(c.entry(2) + entry::dependency_offset, 3);
         });
     },
     "cyclic or too-deep dependency chain"},
};
// Each case mutates the default v1 container unless it passes its own coding options.
INSTANTIATE_TEST_SUITE_P(PlaneIndex, Refused, ::testing::ValuesIn(plane_index_cases), case_name);

Planes two_variable_v2_planes() {
    return testing::smooth_planes(5, 3, {0, 1, 2}, {3, 4});
}

// Tiled-index cases follow the same pattern for v2: header fields, variable table, group table,
// then chunk table and trailing bytes.
const Case tiled_index_cases[] = {
    {"index_shorter_than_header",
     [] {
         return v2([](Container& c) {
             c.put64(header::index_length, 8);
             // As in the v1 case, dataOffset follows the shortened index so only the size check
             // fails.
             c.put64(header::data_offset, c.index_offset + 8);
         });
     },
     "index is smaller than its header"},
    {"index_magic", [] { return v2([](Container& c) { c.put8(c.index_offset, 'J'); }); },
     "invalid index magic"},
    {"index_version",
     [] { return v2([](Container& c) { c.put16(c.index_offset + tiled_index::version, 1); }); },
     "index version must be 2"},
    {"index_header_size",
     [] {
         // 40 is the v1 entry size, not the v2 header size of 32.
         return v2(
             [](Container& c) { c.put16(c.index_offset + tiled_index::header_size_field, 40); });
     },
     "index headerSize must be 32 for v2"},
    {"index_reserved_word",
     [] { return v2([](Container& c) { c.put32(c.index_offset + tiled_index::reserved, 1); }); },
     "index reserved words must be 0"},
    {"index_reserved_long",
     [] {
         return v2(
             [](Container& c) { c.put8(c.index_offset + tiled_index::reserved_long + 7, 1); });
     },
     "index reserved words must be 0"},
    {"compression",
     [] { return v2([](Container& c) { c.put8(c.index_offset + tiled_index::compression, 7); }); },
     "unknown compression 7"},
    {"dictionary_compression_without_dictionary",
     [] { return v2([](Container& c) { c.put8(c.index_offset + tiled_index::compression, 2); }); },
     "ZSTD_DICT requires an embedded dictionary"},
    {"uncompressed_chunks",
     [] { return v2([](Container& c) { c.put8(c.index_offset + tiled_index::compression, 0); }); },
     "v2 chunks must be Zstandard frames"},
    {"no_groups",
     [] { return v2([](Container& c) { c.put16(c.index_offset + tiled_index::group_count, 0); }); },
     "a v2 file must declare at least one group and one variable"},
    {"no_variables",
     [] {
         // Zero variables with groups still present must trip the same combined rule as zero
         // groups.
         return v2([](Container& c) { c.put8(c.index_offset + tiled_index::variable_count, 0); });
     },
     "a v2 file must declare at least one group and one variable"},
    {"variable_count",
     [] {
         // The metadata declares one variable, so a count of 2 mismatches it.
         return v2([](Container& c) { c.put8(c.index_offset + tiled_index::variable_count, 2); });
     },
     "index variableCount does not match the metadata variables"},
    {"tile_width_zero",
     [] { return v2([](Container& c) { c.put16(c.index_offset + tiled_index::tile_width, 0); }); },
     "tile size must be between 1 and the grid dimensions"},
    {"tile_wider_than_grid",
     [] { return v2([](Container& c) { c.put16(c.index_offset + tiled_index::tile_width, 6); }); },
     "tile size must be between 1 and the grid dimensions"},
    {"tile_taller_than_grid",
     [] { return v2([](Container& c) { c.put16(c.index_offset + tiled_index::tile_height, 4); }); },
     "tile size must be between 1 and the grid dimensions"},
    {"chunk_count",
     [] {
         // The expected count is 2 groups x 6 tiles x 1 variable = 12.
         return v2([](Container& c) { c.put32(c.index_offset + tiled_index::chunk_count, 13); });
     },
     "chunkCount does not match groupCount x tileCount x variableCount"},
    {"index_length",
     [] {
         V2Options o = v2_options();
         o.extra_index_bytes = 8;
         return v2({}, o);
     },
     "indexLength does not match the index tables"},
    {"variable_reserved",
     [] {
         return v2([](Container& c) {
             // Writes the second reserved byte, so the check must cover the whole reserved field
             // and not just its first byte.
             c.put8(c.variable_entry(0) + tiled_index::variable_entry::reserved + 1, 1);
         });
     },
     "variable entry reserved must be 0"},
    {"variable_predictor",
     [] {
         return v2([](Container& c) {
             c.put8(c.variable_entry(0) + tiled_index::variable_entry::predictor, 9);
         });
     },
     "unknown predictor 9"},
    {"anchor_in_v2",
     [] {
         return v2([](Container& c) {
             // Predictor values that are valid in v1 are refused in v2 by a separate rule from
             // unknown values.
             c.put8(c.variable_entry(0) + tiled_index::variable_entry::predictor, 1);
         });
     },
     "v2 predictors must be RAW or PREVIOUS"},
    {"zero_in_v2",
     [] {
         return v2([](Container& c) {
             c.put8(c.variable_entry(0) + tiled_index::variable_entry::predictor, 3);
         });
     },
     "v2 predictors must be RAW or PREVIOUS"},
    {"variables_unsorted",
     [] {
         return v2(
             [](Container& c) {
                 c.put8(c.variable_entry(0), 4);
                 // Swapping ids 3 and 4 keeps the set equal to the metadata variables but puts it
                 // in descending order.
                 c.put8(c.variable_entry(1), 3);
             },
             v2_options(), two_variable_v2_planes());
     },
     "variable entries must be sorted and unique by variableId"},
    {"variable_unknown", [] { return v2([](Container& c) { c.put8(c.variable_entry(0), 9); }); },
     "variable entries do not match the metadata variables"},
    {"group_reserved",
     [] {
         return v2([](Container& c) {
             // Uses the second group entry, so the check must run on every group and not just the
             // first.
             c.put8(c.group_entry(1) + tiled_index::group_entry::reserved, 1);
         });
     },
     "group entry reserved must be 0"},
    {"empty_group",
     [] {
         return v2([](Container& c) {
             // With a zero-frame first group, the emptiness check fires before any partition
             // check.
             c.put8(c.group_entry(0) + tiled_index::group_entry::frame_count, 0);
         });
     },
     "a temporal group must hold at least one frame"},
    {"groups_with_a_hole",
     [] {
         V2Options o = v2_options();
         // Frame 1 belongs to no group.
         o.groups = {{0, 1}, {2, 1}};  // [0,1) and [2,3) on a 3-frame axis
         return v2({}, o);
     },
     "temporal groups must partition the axis in order"},
    {"groups_overrun",
     [] {
         return v2([](Container& c) {
             // Group 1 starts at frame 1, so 3 frames would end at 4 on a 3-frame axis.
             c.put8(c.group_entry(1) + tiled_index::group_entry::frame_count, 3);
         });
     },
     "temporal groups overrun the axis"},
    {"groups_end_early",
     [] {
         V2Options o = v2_options();
         // Frame 2 is left without a group.
         o.groups = {{0, 2}};  // [0,2) on a 3-frame axis
         return v2({}, o);
     },
     "temporal groups must end exactly at the axis frameCount"},
    {"empty_chunk", [] { return v2([](Container& c) { c.put32(c.chunk_entry(3), 0); }); },
     "a chunk must have a payload"},
    {"chunk_beyond_file",
     [] { return v2([](Container& c) { c.put32(c.chunk_entry(11), UINT32_MAX); }); },
     "chunk range exceeds file size"},
    {"file_longer_than_chunks", [] { return v2([](Container& c) { c.grow(8); }); },
     "fileSize must equal the aligned end of the last chunk"},
    {"trailing_padding",
     [] {
         V2Options o = v2_options();
         // One spare byte after the last chunk's frame makes its end unaligned for any frame size.
         o.payload_hook = [](std::size_t, std::vector<std::uint8_t>& payload) {
             // Rounds the payload up to a multiple of 8 and adds one zero byte; for example 13
             // bytes becomes 17.
             payload.resize((payload.size() + 7) / 8 * 8 + 1, 0);
         };
         // The file's last byte is padding after the last chunk, so setting it nonzero breaks only
         // the padding rule.
         return v2([](Container& c) { c.bytes.back() = 1; }, o);
     },
     "trailing padding bytes must be zero"},
};
// Each case mutates the default v2 container unless it passes its own options or planes.
INSTANTIATE_TEST_SUITE_P(TiledIndex, Refused, ::testing::ValuesIn(tiled_index_cases), case_name);

// aligned rounds up to a multiple of 8; UINT64_MAX - 7 already is one, while UINT64_MAX - 6 would
// need to round to 2^64, which overflows.
TEST(Alignment, RoundsUpAndRefusesOverflow) {
    EXPECT_EQ(aligned(0).value(), 0u);
    EXPECT_EQ(aligned(81).value(), 88u);
    EXPECT_EQ(aligned(88).value(), 88u);
    EXPECT_EQ(aligned(UINT64_MAX - 7).value(), UINT64_MAX - 7);
    EXPECT_EQ(aligned(UINT64_MAX - 6).error(), "offset arithmetic overflow");
    // The arguments are name, offset, length and file size: 10 + 5 = 15 fits exactly, 10 + 6 = 16
    // does not, and UINT64_MAX + 1 wraps.
    EXPECT_EQ(checked_end("chunk", 10, 5, 15).value(), 15u);
    EXPECT_EQ(checked_end("chunk", 10, 6, 15).error(), "chunk range exceeds file size");
    EXPECT_EQ(checked_end("payload", UINT64_MAX, 1, UINT64_MAX).error(), "payload range overflows");
    const std::vector<std::uint8_t> bytes{0, 0, 7, 0};
    // The last two arguments act as a start and end: [0,2) is all zero, [3,3) is empty and passes,
    // and [1,4) includes the 7 at index 2.
    EXPECT_TRUE(require_zero(bytes, 0, 2, "index").has_value());
    EXPECT_TRUE(require_zero(bytes, 3, 3, "index").has_value());
    EXPECT_EQ(require_zero(bytes, 1, 4, "trailing").error(), "trailing padding bytes must be zero");
}

TEST(PlaneLayout, ParsesEntriesInIndexOrder) {
    const Planes planes = v1_planes();
    // Uses the PREVIOUS coding so the checked entry carries a real dependency offset.
    const auto parsed = parse_structure(testing::build_v1(planes, previous_at_frame_2()).bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->version, 1);
    EXPECT_EQ(parsed->metadata.variable_ids, (std::vector<std::uint8_t>{1, 2}));
    const auto& layout = std::get<PlaneLayout>(parsed->layout);
    ASSERT_EQ(layout.entries.size(), 6u);
    // entry_position takes (frame offset, variable id) and returns an index into entries.
    const PlaneEntry& e = layout.entries[layout.entry_position(6, 2).value()];
    EXPECT_EQ(e.variable_id, 2);
    EXPECT_EQ(e.frame_offset, 6);
    EXPECT_EQ(e.predictor, format::Predictor::previous);
    EXPECT_EQ(e.dependency_offset, 3);
    EXPECT_EQ(e.crc32, format::crc32(planes.plane(1, 2)));
    // Frame offset 4 is not on the axis {0, 3, 6}; on the next line, variable 3 is not declared.
    EXPECT_EQ(layout.entry_position(4, 2).error(),
              "no plane for the requested variable and forecast hour");
    EXPECT_EQ(layout.entry_position(6, 3).error(),
              "no plane for the requested variable and forecast hour");
}

// The third argument to dependency_chain caps the chain length, and the chain is listed from the
// requested plane down to its base.
TEST(PlaneLayout, DependencyChainRunsFromPlaneToBase) {
    // Frame 1 anchors on frame 0, frame 2 follows frame 1: 2 -> 1 -> 0.
    const auto coding = coded([](std::size_t, std::size_t f) {
        if (f == 1) return PlaneCoding{format::Predictor::anchor, format::Compression::zstd, 0};
        if (f == 2) return PlaneCoding{format::Predictor::previous};
        return PlaneCoding{};
    });
    const auto parsed = parse_structure(testing::build_v1(v1_planes(), coding).bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& layout = std::get<PlaneLayout>(parsed->layout);
    using format::FrameRequest;
    EXPECT_EQ(layout.dependency_chain(6, 1, 3).value(),
              (std::vector<FrameRequest>{{6, 1}, {3, 1}, {0, 1}}));
    // A RAW plane yields a chain of just itself.
    EXPECT_EQ(layout.dependency_chain(0, 2, 3).value(), (std::vector<FrameRequest>{{0, 2}}));
    EXPECT_EQ(layout.dependency_chain(5, 2, 3).error(),
              "no plane for the requested variable and forecast hour");
    // A chain longer than the axis allows is refused even without a repeated plane.
    EXPECT_EQ(layout.dependency_chain(6, 1, 1).error(), "cyclic or too-deep dependency chain");
}

// Flag value 2 is refused by the entry_flags case, while 1 must pass and be kept in the parsed
// entry.
TEST(PlaneLayout, EntryFlagOneIsAccepted) {
    const Container c = v1([](Container& c) { c.put8(c.entry(4) + entry::flags, 1); });
    const auto parsed = parse_structure(c.bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(std::get<PlaneLayout>(parsed->layout).entries[4].flags, 1);
}

// ZERO entries carry no payload, so the data section is empty and the file ends exactly at
// dataOffset.
TEST(PlaneLayout, AllZeroFileHasAnEmptyDataSection) {
    Planes planes = v1_planes();
    for (auto& plane : planes.codes) std::fill(plane.begin(), plane.end(), 0);
    const Container c = testing::build_v1(planes, coded([](std::size_t, std::size_t) {
                                              return PlaneCoding{format::Predictor::zero};
                                          }));
    EXPECT_EQ(c.bytes.size(), c.data_offset);
    const auto parsed = parse_structure(c.bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->sections.data_offset, parsed->sections.file_size);
}

// Only frame position 1 uses the dictionary, which shows that a single ZSTD_DICT entry is enough
// to require and accept it.
TEST(PlaneLayout, AcceptsAnEmbeddedDictionary) {
    V1Options o;
    o.dictionary = {9, 9, 9};
    o.coding = [](std::size_t, std::size_t f) {
        return PlaneCoding{format::Predictor::raw,
                           f == 1 ? format::Compression::zstd_dict : format::Compression::zstd};
    };
    const Container c = testing::build_v1(v1_planes(), o);
    const auto parsed = parse_structure(c.bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->sections.dictionary_offset, c.dictionary_offset);
    EXPECT_EQ(parsed->sections.dictionary_length, 3u);
}

// The tile count is 3 columns x 2 rows = 6; frame 2 is the second frame of group [1,3), so its
// position within the group is 1.
TEST(TiledLayout, NarrowEdgeTilesAndFrameTable) {
    const Container c = v2();
    const auto parsed = parse_structure(c.bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->version, 2);
    const auto& layout = std::get<TiledLayout>(parsed->layout);
    EXPECT_EQ(layout.geometry, (format::TileGeometry{5, 3, 2, 2}));
    EXPECT_EQ(layout.geometry.count(), 6u);
    EXPECT_EQ(layout.compression, format::Compression::zstd);
    ASSERT_EQ(layout.chunks.size(), 12u);
    EXPECT_EQ(layout.chunk_offsets, c.payload_offsets);
    ASSERT_EQ(layout.frames.size(), 3u);
    EXPECT_EQ(layout.frames[0].group, 0);
    EXPECT_EQ(layout.frames[2].group, 1);
    EXPECT_EQ(layout.frames[2].position, 1);
    EXPECT_EQ(layout.variable_position(4), 0u);
    EXPECT_EQ(layout.variable_position(5), std::nullopt);
}

// The default V2Options tile covers the whole 5 x 3 grid as one tile, giving 3 groups x 1 tile x 2
// variables = 6 chunks; index 5 is the last of them.
TEST(TiledLayout, OneFrameGroupsAndSingleTile) {
    V2Options o;
    o.groups = {{0, 1}, {1, 1}, {2, 1}};
    const auto parsed = parse_structure(v2({}, o, two_variable_v2_planes()).bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& layout = std::get<TiledLayout>(parsed->layout);
    EXPECT_EQ(layout.geometry.count(), 1u);
    EXPECT_EQ(layout.chunks.size(), 6u);
    EXPECT_EQ(layout.chunk_index(2, 0, 1), 5u);
}

// The 5-byte dictionary ends unaligned, so this also checks that zero dictionary padding is
// accepted.
TEST(TiledLayout, AcceptsAnEmbeddedDictionary) {
    const auto parsed = parse_structure(v2({}, with_dictionary()).bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->sections.dictionary_length, 5u);
}

}  // namespace
}  // namespace kiv::decode
