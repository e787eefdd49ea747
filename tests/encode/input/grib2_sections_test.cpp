/*
 * Tests SectionReader's walk over GRIB2 messages built in memory by the grib2_builder helpers.
 * next() yields one Field per data section, numbered across the whole file, with spans of the
 * sections it takes from earlier in its message, and then an empty optional at the end.
 * section_bytes reads a span's bytes only when asked. A malformed file must fail with one exact
 * message that later calls repeat. The sign-and-magnitude helpers and FileSource's open error are
 * checked separately.
 */
#include "encode/input/grib2_sections.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/grib2_builder.hpp"

namespace {

using kiv::grib2::Field;
using kiv::grib2::MemorySource;
using kiv::grib2::SectionReader;
using namespace kiv::testing;

// One message with an identification section, a 4 by 2 grid, product template 4.0 of the given
// category, simple packing in 8 bits, a bitmap section and a data section of data_length 0xAB
// octets.
Bytes field_sections_message(std::uint8_t discipline, std::uint8_t category,
                             std::size_t data_length = 8) {
    const Bytes payload(data_length, 0xAB);
    return grib2_message(discipline, {identification(2024, 5, 1, 6), lat_lon_grid(4, 2),
                                      product_template0({.category = category}),
                                      simple_representation(8), bitmap(), data_section(payload)});
}

// Every field of `bytes`, or the first error.
kiv::format::Result<std::vector<Field>> all_fields(const Bytes& bytes) {
    MemorySource source(bytes);
    SectionReader reader(source);
    std::vector<Field> fields;
    for (;;) {
        // An error from next() returns at once through the macro; the end of the file shows as an
        // empty optional.
        KIV_ASSIGN_OR_RETURN(auto field, reader.next());
        if (!field) return fields;
        fields.push_back(*field);
    }
}

TEST(Grib2Sections, WalksFieldsOfEveryMessageInFileOrder) {
    // The second message repeats the run from section 4 and then from section 3.
    const Bytes second =
        grib2_message(10, {identification(2024, 5, 2, 12), lat_lon_grid(4, 2),
                           product_template0({.category = 1}), simple_representation(8), bitmap(),
                           data_section(Bytes(8)), product_template0({.category = 2}),
                           simple_representation(8), bitmap(), data_section(Bytes(8)),
                           Section(2, 9), lat_lon_grid(3, 3), product_template0({.category = 3}),
                           simple_representation(9), bitmap(), data_section(Bytes(9))});
    // Four fields in all: one in the first message and three in the second.
    const Bytes file = concat({field_sections_message(0, 7), second});

    MemorySource source(file);
    SectionReader reader(source);
    std::vector<std::uint8_t> categories, disciplines;
    std::vector<std::uint64_t> bands, grid_offsets;
    while (true) {
        auto field = reader.next();
        ASSERT_TRUE(field.has_value()) << field.error();
        if (!*field) break;
        // band counts fields across messages, while discipline comes from each message's section
        // 0.
        bands.push_back((*field)->band);
        disciplines.push_back((*field)->discipline);
        // Octet 10 of section 4 is the parameter category in template 4.0.
        categories.push_back((*field)->product.u8(10));
        grid_offsets.push_back((*field)->grid.offset);
        EXPECT_EQ((*field)->identification.size(), 21u);
        EXPECT_TRUE((*field)->representation.present());
        EXPECT_TRUE((*field)->bitmap.present());
    }
    EXPECT_EQ(bands, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(disciplines, (std::vector<std::uint8_t>{0, 10, 10, 10}));
    EXPECT_EQ(categories, (std::vector<std::uint8_t>{7, 1, 2, 3}));
    // Fields 2 and 3 share their message's first grid; field 4 has the later one.
    EXPECT_EQ(grid_offsets[1], grid_offsets[2]);
    EXPECT_GT(grid_offsets[3], grid_offsets[2]);
    // The end is reported again on further calls.
    EXPECT_FALSE(reader.next()->has_value());
}

TEST(Grib2Sections, LocatesTheDataSectionWithoutReadingIt) {
    Bytes payload(20000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    const Bytes file = concat(
        {grib2_message(0, {identification(2024, 5, 1, 0), lat_lon_grid(1, 1), product_template0({}),
                           simple_representation(1), bitmap(), data_section(payload)}),
         field_sections_message(0, 1)});

    // Count the bytes the reader asks for: two fields' headers, not the 20 kB section.
    struct CountingSource final : kiv::grib2::ByteSource {
        MemorySource inner;
        std::uint64_t requested = 0;
        explicit CountingSource(const Bytes& b) : inner(b) {}
        std::uint64_t size() const override { return inner.size(); }
        kiv::format::Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
            // Every octet requested is added, whatever its offset, so re-reads count again.
            requested += out.size();
            return inner.read(offset, out);
        }
    } source(file);
    SectionReader reader(source);
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    const kiv::grib2::SectionSpan data = (*first)->data;
    // The span covers all of section 7, including its 5-octet header of 4 length octets and the
    // section number.
    EXPECT_EQ(data.length, payload.size() + 5);
    auto second = reader.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->band, 2u);
    // Reading the payload would add its 20000 octets to this count.
    EXPECT_LE(source.requested, 2 * SectionReader::kBufferSize);

    auto bytes = reader.section_bytes(data);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // The payload follows the 5-octet header, hence the offset of 5.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes->begin() + 5));
    // This span ends one octet past the file's end and must be refused.
    EXPECT_FALSE(reader.section_bytes({file.size() - 4, 5}).has_value());
}

TEST(Grib2Sections, AnEmptyFileHasNoFields) {
    // Zero bytes give no fields and no error, unlike the stray-byte case below.
    auto fields = all_fields({});
    ASSERT_TRUE(fields.has_value());
    EXPECT_TRUE(fields->empty());
}

TEST(Grib2Sections, RefusesMalformedStructure) {
    const Bytes good = field_sections_message(0, 0);
    // Section 0 takes 16 octets.
    const std::size_t first_section = 16;            // identification
    // After the 21-octet identification and the 72-octet grid section, section 4 starts at 109.
    const std::size_t product = 16 + 21 + 72;        // section 4
    // The 34-octet product, 21-octet representation and 6-octet bitmap sections put section 7 at
    // 170. Its 13 octets (5 header, 8 data) end at 183, where the 4-octet end section runs to 187.
    const std::size_t data = product + 34 + 21 + 6;  // section 7
    const auto with = [&](const std::function<void(Bytes&)>& change) {
        Bytes b = good;
        change(b);
        return b;
    };
    const auto set_be32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
        // Writes a section's big-endian length, the first four octets of its header.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    // Octets 9-16 of section 0 hold the total message length as a big-endian 64-bit number.
    const auto set_total = [](Bytes& b, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    };
    const auto message_of = [](std::vector<Bytes> sections) { return grib2_message(0, sections); };
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    // Length 14 makes section 7 end at 184, one octet into the end section at 183. With the end
    // section overwritten, the 4 octets left at 183 cannot hold a 5-octet section header.
    const std::vector<Case> cases = {
        {"stray bytes after a message", concat({good, Bytes(10, 'G')}),
         "10 stray bytes at offset " + std::to_string(good.size()) + " are not a GRIB message"},
        {"not GRIB", with([](Bytes& b) { b[0] = 'X'; }), "no GRIB message at offset 0"},
        {"edition 1", with([](Bytes& b) { b[7] = 1; }),
         "message at offset 0 is GRIB edition 1, not 2"},
        {"length too small", with([&](Bytes& b) { set_total(b, 19); }),
         "message at offset 0 declares 19 bytes, too few for a message"},
        {"length past the file", with([&](Bytes& b) { set_total(b, good.size() + 1); }),
         "message at offset 0 declares " + std::to_string(good.size() + 1) +
             " bytes but the file holds " + std::to_string(good.size()) + " from there"},
        {"truncated file", Bytes(good.begin(), good.end() - 1),
         "message at offset 0 declares " + std::to_string(good.size()) +
             " bytes but the file holds " + std::to_string(good.size() - 1) + " from there"},
        {"zero-length section", with([&](Bytes& b) { set_be32(b, product, 0); }),
         "section 4 at offset 109 has length 0, shorter than its header"},
        {"section past its message", with([&](Bytes& b) { set_be32(b, data, 1000); }),
         "section 7 at offset 170 of length 1000 runs past the end of its message"},
        {"section overlapping the end section", with([&](Bytes& b) { set_be32(b, data, 13 + 1); }),
         "section 7 at offset 170 of length 14 runs past the end of its message"},
        {"unknown section", with([&](Bytes& b) { b[product + 4] = 9; }),
         "unknown section number 9 at offset 109"},
        {"field before identification", with([&](Bytes& b) { b[first_section + 4] = 3; }),
         "section 3 at offset 16 cannot follow section 0"},
        {"product without grid",
         message_of({identification(2024, 1, 1, 0), product_template0({}), simple_representation(1),
                     bitmap(), data_section(Bytes(2))}),
         "section 4 at offset 37 cannot follow section 1"},
        {"data without bitmap",
         message_of({identification(2024, 1, 1, 0), lat_lon_grid(1, 1), product_template0({}),
                     simple_representation(1), data_section(Bytes(2))}),
         "section 7 at offset 164 cannot follow section 5"},
        {"message without field", message_of({identification(2024, 1, 1, 0), lat_lon_grid(1, 1)}),
         "message at offset 0 ends after section 3, not after a data section"},
        {"end section early", with([&](Bytes& b) { std::memcpy(b.data() + data, "7777", 4); }),
         "end section at offset 170 lies 13 bytes before the end of its message"},
        {"no end section", with([&](Bytes& b) { std::memcpy(b.data() + b.size() - 4, "8888", 4); }),
         "section header at offset 183 runs past the end of its message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource source(c.file);
        SectionReader reader(source);
        kiv::format::Result<std::optional<Field>> result;
        // Calls next() until it reports an error or the end; every case must stop on the error.
        do {
            result = reader.next();
        } while (result && *result);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        // A failed reader stays failed.
        auto again = reader.next();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), c.error);
    }
}

TEST(Grib2Sections, SignAndMagnitudeNumbers) {
    // The top bit is the sign and the rest the magnitude, so 0x81 is -1, and 0x80, a negative
    // zero, reads as 0.
    EXPECT_EQ(kiv::grib2::sign_magnitude8(0x81), -1);
    EXPECT_EQ(kiv::grib2::sign_magnitude8(0x7F), 127);
    EXPECT_EQ(kiv::grib2::sign_magnitude8(0x80), 0);
    EXPECT_EQ(kiv::grib2::sign_magnitude16(0x8003), -3);
    EXPECT_EQ(kiv::grib2::sign_magnitude16(0x0003), 3);
    EXPECT_EQ(kiv::grib2::sign_magnitude32(0x80000002u), -2);
    EXPECT_EQ(kiv::grib2::sign_magnitude32(0x7FFFFFFFu), 2147483647);
}

TEST(Grib2Sections, FileSourceReportsTheSystemError) {
    // The message is the system's text for the failed open, here the one for ENOENT.
    auto missing = kiv::grib2::FileSource::open("/nonexistent/file.grib2");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
