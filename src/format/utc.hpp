#pragma once

// UTC instants as text, both ways, on std::chrono: the seconds of an hour and
// a day, the forms the documents and messages print, and the ISO 8601 forms
// that NetCDF time attributes carry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::format {

inline constexpr std::int64_t kSecondsPerMinute = 60;
inline constexpr std::int64_t kSecondsPerHour = 3600;
inline constexpr std::int64_t kSecondsPerDay = 86400;

// A UTC instant. Nanoseconds, because series time coordinates are fractions of
// their unit and must be checked for whole seconds before they become leads.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Seconds since 1970 plus nanoseconds as an instant, when the nanosecond
// clock reaches it.
std::optional<UtcTime> utc_instant(std::int64_t seconds, std::int64_t nanos = 0);

// "YYYY-MM-DDTHH:MM:SSZ", as documents carry a run time.
std::string iso_z(std::chrono::sys_seconds time);

// "YYYY-MM-DDTHH:MM:SS+00:00", the second the instant falls in, as messages
// show a series' times.
std::string utc_text(UtcTime time);

// An RFC 3339 date-time, or a date and time without offset taken as UTC; a bare
// date, an invalid field or an instant past the nanosecond clock gives nothing.
std::optional<UtcTime> parse_iso(std::string_view text);

}  // namespace kiv::format
