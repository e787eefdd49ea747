/*
 * Tests the decoding core: single-payload decompression with each compression and its zstd
 * failures, plane checks by CRC and code range, the joint code range scan, undoing the "previous"
 * predictor, and the refusal of operations meant for the other file layout. Each test builds a
 * container with the shared builder, parses its structure and wraps both in a Core. The
 * decompression cases all reuse a one-plane version 1 file whose stored payload is overwritten
 * with the bytes under test.
 */
#include "decode/core.hpp"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <string>
#include <vector>

#include "support/container_builder.hpp"

namespace kiv::decode {
namespace {

using testing::Container;
using testing::PlaneCoding;
using testing::Planes;

// Parses the container's structure and builds a Core from it and the container bytes. A parse
// failure is reported through EXPECT_TRUE together with its error text.
Core core_of(const Container& c) {
    auto structure = parse_structure(c.bytes);
    EXPECT_TRUE(structure) << structure.error();
    return Core(std::move(*structure), c.bytes);
}

// Turns a zstd error code into the linked library's own message, so the expected strings match
// whatever text that library reports.
std::string zstd_text(ZSTD_ErrorCode code) {
    return ZSTD_getErrorString(code);
}

// A version 1 file of one plane whose single payload is `payload`, stored with `compression`.
struct OnePayload {
    // Kept next to the core so tests can read the payload offsets the builder recorded.
    Container container;
    Core core;
};

// Every plane is coded raw with the requested compression, and the payload hook replaces each
// stored payload with `payload`. The 5 by 3 grid gives one 15-code plane. The lambdas capture by
// reference, which works because build_v1 runs them before this function returns.
OnePayload one_payload(std::vector<std::uint8_t> payload,
                       Compression compression = Compression::zstd) {
    testing::V1Options o;
    o.coding = [&](std::size_t, std::size_t) { return PlaneCoding{Predictor::raw, compression}; };
    o.payload_hook = [&](std::size_t, std::vector<std::uint8_t>& stored) { stored = payload; };
    // Gives zstd_dict files a small dictionary, so the dictionary path is reached instead of a
    // missing-dictionary failure.
    if (compression == Compression::zstd_dict) o.dictionary = {1, 2, 3};
    Container c = testing::build_v1(testing::smooth_planes(5, 3, {0}, {1}), o);
    Core core = core_of(c);
    return {std::move(c), std::move(core)};
}

// Decompresses the payload at the builder's recorded offset with the expected plane length 15,
// which is 5 times 3. Success is reported as "<decoded>", so one string comparison covers both
// outcomes.
std::string decompress_error(const std::vector<std::uint8_t>& payload,
                             Compression compression = Compression::zstd) {
    OnePayload f = one_payload(payload, compression);
    std::vector<std::uint8_t> out;
    const auto ok =
        f.core.decompress({f.container.payload_offsets[0], payload.size()}, compression, 15, out);
    return ok ? std::string("<decoded>") : ok.error();
}

std::vector<std::uint8_t> codes(std::size_t n, std::uint8_t value) {
    return std::vector<std::uint8_t>(n, value);
}

// A valid frame of 15 bytes is the baseline. Each variant below breaks one property: total length,
// frame count, checksum, or decoded length.
TEST(Decompress, EachCompressionAndItsFailures) {
    const auto frame = testing::zstd_frame(codes(15, 7));
    // Dropping the last byte cuts the frame short, and zstd reports a wrong source size.
    std::vector<std::uint8_t> truncated(frame.begin(), frame.end() - 1);
    std::vector<std::uint8_t> two_frames = frame;
    // Two whole frames back to back are refused with the same source-size error, so a payload must
    // be exactly one frame.
    two_frames.insert(two_frames.end(), frame.begin(), frame.end());
    std::vector<std::uint8_t> bad_checksum = frame;
    // The expected checksum error shows that the last byte of a builder frame belongs to its
    // checksum.
    bad_checksum.back() ^= 0xFF;

    EXPECT_EQ(decompress_error(frame), "<decoded>");
    EXPECT_EQ(decompress_error(codes(15, 7), Compression::none), "<decoded>");
    EXPECT_EQ(decompress_error(codes(14, 7), Compression::none),
              "uncompressed payload length mismatch");
    // Eight bytes of 1 do not begin with a zstd frame header, so the frame check fails before any
    // decoding.
    EXPECT_EQ(decompress_error(codes(8, 1)),
              "zstd frame error: " + zstd_text(ZSTD_error_prefix_unknown));
    EXPECT_EQ(decompress_error(truncated),
              "zstd frame error: " + zstd_text(ZSTD_error_srcSize_wrong));
    EXPECT_EQ(decompress_error(two_frames),
              "zstd frame error: " + zstd_text(ZSTD_error_srcSize_wrong));
    EXPECT_EQ(decompress_error(bad_checksum),
              "zstd decode error: " + zstd_text(ZSTD_error_checksum_wrong));
    // Frames that decode cleanly but to 14 or 16 bytes are refused against the expected 15.
    EXPECT_EQ(decompress_error(testing::zstd_frame(codes(14, 7))),
              "decompressed payload length mismatch");
    EXPECT_EQ(decompress_error(testing::zstd_frame(codes(16, 7))),
              "decompressed payload length mismatch");
    EXPECT_EQ(decompress_error(frame, Compression::zstd_dict),
              "ZSTD_DICT payloads require an embedded dictionary decoder");
}

// Frames that do not record their content size are measured by decoding, never trusted.
TEST(Decompress, FrameWithoutContentSize) {
    // Compresses `n` bytes of 9 with the content-size flag off, so the frame header does not
    // record the decoded length. The output buffer is the compress bound plus slack, and a single
    // end-of-stream call is used before the buffer is trimmed to the bytes written.
    const auto unsized = [](std::size_t n) {
        ZSTD_CCtx* context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
        const auto input = codes(n, 9);
        std::vector<std::uint8_t> out(ZSTD_compressBound(n) + 64);
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        ZSTD_inBuffer i{input.data(), input.size(), 0};
        ZSTD_compressStream2(context, &o, &i, ZSTD_e_end);
        ZSTD_freeCCtx(context);
        out.resize(o.pos);
        return out;
    };
    EXPECT_EQ(decompress_error(unsized(15)), "<decoded>");
    EXPECT_EQ(decompress_error(unsized(14)), "decompressed payload length mismatch");
    // 4000 bytes is far beyond the 15-byte plane and is still reported only as a length mismatch.
    EXPECT_EQ(decompress_error(unsized(4000)), "decompressed payload length mismatch");
}

// With both the range and the CRC wrong, the CRC message is the one reported, so the CRC is
// checked first. The message names variable 7 and frame offset 12.
TEST(CheckedPlane, CrcThenCodeRange) {
    const std::vector<std::uint8_t> plane{3, 9, 5};
    PlaneEntry entry;
    entry.variable_id = 7;
    entry.frame_offset = 12;
    entry.crc32 = format::crc32(plane);
    entry.minimum_code = 3;
    entry.maximum_code = 9;
    EXPECT_TRUE(Core::checked_plane(entry, plane));
    entry.maximum_code = 10;
    EXPECT_EQ(Core::checked_plane(entry, plane).error(), "plane code range mismatch");
    entry.crc32 ^= 1;
    EXPECT_EQ(Core::checked_plane(entry, plane).error(),
              "plane CRC32 mismatch for variable 7 hour 12");
    entry = PlaneEntry{};
    entry.minimum_code = 255;
    entry.maximum_code = 0;
    EXPECT_TRUE(Core::checked_plane(entry, {}));  // an empty plane's range is {255, 0}
}

// One pass yields both bounds. An empty input leaves the starting values, minimum 255 above
// maximum 0.
TEST(CodeRange, JointScan) {
    EXPECT_EQ(code_range(std::vector<std::uint8_t>{4, 200, 0, 17}).minimum, 0);
    EXPECT_EQ(code_range(std::vector<std::uint8_t>{4, 200, 0, 17}).maximum, 200);
    EXPECT_EQ(code_range({}).minimum, 255);
    EXPECT_EQ(code_range({}).maximum, 0);
}

// With a stride of 2, each byte adds the byte two places earlier, modulo 256: 1+10=11,
// 255+20=275-256=19, 1+11=12, 1+19=20.
TEST(UndoPrevious, RunningSumOfTilePlanes) {
    std::vector<std::uint8_t> chunk{10, 20, 1, 255, 1, 1};
    format::decode_previous(chunk, 2);
    EXPECT_EQ(chunk, (std::vector<std::uint8_t>{10, 20, 11, 19, 12, 20}));
}

// Frame index 1 of the version 1 file is coded with the anchor predictor, and every other plane
// uses the default coding. {1, 1} names that anchored plane, which cannot start a chain, and {2,
// 1} names a plane the file does not hold. The tiled chunk 0 is expected to hold the two generated
// planes appended in order.
TEST(CoreVersionChecks, EachOperationRefusesTheOtherLayout) {
    const Planes planes = testing::smooth_planes(5, 3, {0, 1}, {1});
    testing::V1Options anchored;
    anchored.coding = [](std::size_t, std::size_t f) {
        return f == 1 ? PlaneCoding{Predictor::anchor, Compression::zstd, 0} : PlaneCoding{};
    };
    Core v1 = core_of(testing::build_v1(planes, anchored));
    Core v2 = core_of(testing::build_v2(planes));
    std::vector<std::uint8_t> out;
    EXPECT_EQ(v1.build_chunk(0).error(), "not a tiled file");
    EXPECT_EQ(v2.decode_base({0, 1}, out).error(), "not a plane-major file");
    EXPECT_EQ(v1.decode_base({1, 1}, out).error(), "dependency chain base must be RAW or ZERO");
    EXPECT_EQ(v1.decode_base({2, 1}, out).error(),
              "no plane for the requested variable and forecast hour");
    ASSERT_TRUE(v1.decode_base({0, 1}, out));
    EXPECT_EQ(out, planes.plane(0, 0));
    const auto chunk = v2.build_chunk(0);
    ASSERT_TRUE(chunk) << chunk.error();
    std::vector<std::uint8_t> both = planes.plane(0, 0);
    both.insert(both.end(), planes.plane(0, 1).begin(), planes.plane(0, 1).end());
    EXPECT_EQ(*chunk, both);
}

}  // namespace
}  // namespace kiv::decode
