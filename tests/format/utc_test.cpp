/*
 * Tests the UTC text helpers: iso_z writes an instant with a "Z" suffix, utc_text writes it to the
 * second with "+00:00", and parse_iso reads ISO date-times with an optional fraction and offset.
 * Rejected input comes back as an empty optional.
 */
#include "format/utc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace kiv::format {
namespace {

using namespace std::chrono_literals;
using std::chrono::local_days;
using std::chrono::local_seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::year;

TEST(Utc, WritesInstantsAsIsoText) {
    // A wall-clock reading at a UTC offset, as the instant it names.
    const auto at = [](local_seconds local, std::chrono::minutes offset) {
        return sys_seconds{(local - offset).time_since_epoch()};
    };
    const local_days march1{2025y / 3 / 1};
    EXPECT_EQ(iso_z(at(march1 + 8h, 120min)), "2025-03-01T06:00:00Z");
    // 01:30 at +2 h falls before midnight UTC and so rolls back to 28 February.
    EXPECT_EQ(iso_z(at(march1 + 1h + 30min, 120min)), "2025-02-28T23:30:00Z");
    // A -300 minute offset adds five hours, carrying 20:00:05 on 31 December into the next year.
    EXPECT_EQ(iso_z(at(local_days{2024y / 12 / 31} + 20h + 5s, -300min)), "2025-01-01T01:00:05Z");
    EXPECT_EQ(iso_z(sys_seconds{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso_z(sys_seconds{std::chrono::seconds{-1}}), "1969-12-31T23:59:59Z");
    // Years below 1000 are zero-padded to four digits.
    EXPECT_EQ(iso_z(sys_days{year{987} / 2 / 3}), "0987-02-03T00:00:00Z");
}

// Messages show a series' instants to the second, with an explicit offset.
TEST(Utc, WritesMessageTimesToTheSecond) {
    const UtcTime base = sys_days{2024y / 1 / 1} + 6h;
    EXPECT_EQ(utc_text(base), "2024-01-01T06:00:00+00:00");
    EXPECT_EQ(utc_text(base + 999ms), "2024-01-01T06:00:00+00:00");
    // Sub-second parts are dropped, so 1 ns before 06:00 prints as 05:59:59.
    EXPECT_EQ(utc_text(base - 1ns), "2024-01-01T05:59:59+00:00");
}

TEST(Utc, ParsesIsoDateTimes) {
    const UtcTime base = sys_days{2024y / 1 / 1};
    struct Case {
        std::string text;
        std::optional<UtcTime> time;
    };
    // Digits past nanoseconds are dropped, and a missing offset means UTC. The offset needs a
    // colon, fields need two digits, and 24:00 and 29 February in a non-leap year are refused.
    // Year 3000 is out of range because signed 64-bit nanoseconds only reach into the 2260s.
    const Case cases[] = {
        {"2024-01-01T00:00:00Z", base},
        {"2024-01-01T00:00:00+00:00", base},
        {"2024-01-01T02:30:00+02:30", base},
        {"2023-12-31T23:00:00-01:00", base},
        {"2024-01-01T00:00:00.25Z", base + 250ms},
        {"2024-01-01T00:00:00.123456789123Z", base + 123456789ns},
        {"2024-01-01T00:00:00", base},  // no offset: UTC
        {"2024-01-01T00:00:00.5", base + 500ms},
        {"2024-02-29T12:00:00Z", sys_days{2024y / 2 / 29} + 12h},
        {"2024-01-01", std::nullopt},
        {"2024-01-01 00:00:00", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-01-01T00:00:00+0100", std::nullopt},
        {"2024-1-01T00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00Z trailing", std::nullopt},
        {"3000-01-01T00:00:00Z", std::nullopt},  // past the nanosecond clock
    };
    for (const auto& c : cases) EXPECT_EQ(parse_iso(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace kiv::format
