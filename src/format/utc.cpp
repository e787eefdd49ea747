/*
 * Converts UTC instants to and from ISO 8601 text, keeping nanosecond precision in a signed 64-bit
 * count. Formatting goes through clock_text, which splits an instant into a calendar day and a
 * time of day. Parsing goes through Scanner, which consumes a string_view from left to right.
 * parse_date_time validates each field, and utc_instant does the overflow-checked conversion to
 * nanoseconds. parse_iso tries the form with a zone first and falls back to the form without one.
 */
#include "format/utc.hpp"

#include <fmt/format.h>

namespace kiv::format {

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::string clock_text(std::chrono::sys_seconds time, std::string_view zone) {
    // Flooring rather than truncating keeps the time of day non-negative before 1970: one second
    // before the epoch floors to 1969-12-31 and leaves 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       zone);
}

// A fixed-width run of decimal digits.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool done() const { return text_.empty(); }
    bool take(char c) {
        if (text_.empty() || text_.front() != c) return false;
        text_.remove_prefix(1);
        return true;
    }
    bool take_any(std::string_view chars) {
        if (text_.empty() || chars.find(text_.front()) == std::string_view::npos) return false;
        text_.remove_prefix(1);
        return true;
    }
    // Consumes exactly count digits or nothing: on short input or a non-digit the view is left
    // untouched. Callers ask for at most 4 digits, so the int cannot overflow.
    std::optional<int> digits(std::size_t count) {
        if (text_.size() < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        text_.remove_prefix(count);
        return value;
    }
    // One or more digits after a decimal point, as nanoseconds (digits past
    // the ninth are dropped).
    std::optional<std::int64_t> fraction() {
        std::int64_t nanos = 0;
        std::size_t count = 0;
        while (!text_.empty() && text_.front() >= '0' && text_.front() <= '9') {
            if (count < 9) nanos = nanos * 10 + (text_.front() - '0');
            ++count;
            text_.remove_prefix(1);
        }
        if (count == 0) return std::nullopt;
        // Pads with zeros to reach nanoseconds: ".5" reads nanos 5 with count 1, and eight
        // multiplications then give 500000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
        return nanos;
    }

  private:
    std::string_view text_;
};

// The UTC offset in seconds of an RFC 3339 time zone: "Z", or "+hh:mm"/"-hh:mm".
std::optional<std::int64_t> zone_offset(Scanner& scan) {
    if (scan.take_any("Zz")) return 0;
    int sign = 0;
    if (scan.take('+')) {
        sign = 1;
    } else if (scan.take('-')) {
        sign = -1;
    } else {
        return std::nullopt;
    }
    const auto hours = scan.digits(2);
    if (!hours || *hours > 23 || !scan.take(':')) return std::nullopt;
    const auto minutes = scan.digits(2);
    if (!minutes || *minutes > 59) return std::nullopt;
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. The caller subtracts the offset, so a local
    // 10:00-05:30 becomes 15:30 UTC.
    return sign * (*hours * kSecondsPerHour + *minutes * kSecondsPerMinute);
}

std::optional<UtcTime> parse_date_time(std::string_view text, bool rfc3339) {
    Scanner scan(text);
    const auto year = scan.digits(4);
    if (!year || !scan.take('-')) return std::nullopt;
    const auto month = scan.digits(2);
    if (!month || !scan.take('-')) return std::nullopt;
    const auto day = scan.digits(2);
    if (!day || !(rfc3339 ? scan.take_any("Tt") : scan.take('T'))) return std::nullopt;
    const auto hour = scan.digits(2);
    if (!hour || !scan.take(':')) return std::nullopt;
    const auto minute = scan.digits(2);
    if (!minute || !scan.take(':')) return std::nullopt;
    const auto second = scan.digits(2);
    if (!second) return std::nullopt;
    std::int64_t nanos = 0;
    if (scan.take('.')) {
        const auto fraction = scan.fraction();
        if (!fraction) return std::nullopt;
        nanos = *fraction;
    }
    std::int64_t offset = 0;
    if (rfc3339) {
        const auto zone = zone_offset(scan);
        if (!zone) return std::nullopt;
        offset = *zone;
    }
    // Anything left after the last field fails the whole parse, such as a zone during the
    // offset-free pass.
    if (!scan.done()) return std::nullopt;

    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Range checks come after the full scan. date.ok() rejects days such as February 30, and
    // second 60 is refused, so leap seconds do not parse.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t seconds = days * kSecondsPerDay + *hour * kSecondsPerHour +
                                 *minute * kSecondsPerMinute + *second - offset;
    return utc_instant(seconds, nanos);
}

}  // namespace

std::optional<UtcTime> utc_instant(std::int64_t seconds, std::int64_t nanos) {
    std::int64_t total = 0;
    // Signed 64-bit nanoseconds reach only about 292 years either side of 1970. Seconds outside
    // that range, or a sum pushed past it by nanos, give nothing instead of a wrapped value.
    if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) ||
        __builtin_add_overflow(total, nanos, &total)) {
        return std::nullopt;
    }
    return UtcTime(nanoseconds(total));
}

std::string iso_z(std::chrono::sys_seconds time) {
    return clock_text(time, "Z");
}

std::string utc_text(UtcTime time) {
    // Drops the fraction toward the past: an instant half a second before the epoch prints as
    // 1969-12-31T23:59:59+00:00.
    return clock_text(std::chrono::floor<std::chrono::seconds>(time), "+00:00");
}

std::optional<UtcTime> parse_iso(std::string_view text) {
    // "2024-01-02T03:04:05" fails this pass because it has no zone, and the second pass reads it
    // as UTC.
    if (auto time = parse_date_time(text, true)) return time;
    return parse_date_time(text, false);
}

}  // namespace kiv::format
