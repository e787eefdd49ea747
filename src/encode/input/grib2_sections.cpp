/*
 * Reads bytes from a file or from memory and walks GRIB2 messages section by section.
 * SectionReader::next drives the walk: between messages it calls start_message to check the
 * 16-octet indicator, and inside a message it fetches each 5-octet section header through the 8
 * KiB buffer and checks its number, length and order. Sections 1 and 4 are copied into vectors
 * that the returned Field views, while the other sections stay spans for section_bytes and
 * section_part to read later. A field is returned at each data section, and the first error is
 * latched so every later call repeats it.
 */
#include "encode/input/grib2_sections.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "format/system_error.hpp"

namespace kiv::grib2 {

using format::fail;
using format::Result;

namespace {

// Octets 1-4 hold "GRIB", octet 7 the discipline, octet 8 the edition and octets 9-16 the
// message's total length.
constexpr std::uint64_t kIndicatorLength = 16;
constexpr std::uint64_t kEndLength = 4;  // "7777"
constexpr std::uint64_t kSectionHeader = 5;

// Compares the four characters of `magic` and ignores its terminator; a span shorter than four
// bytes never matches.
bool starts_with(std::span<const std::uint8_t> bytes, const char (&magic)[5]) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

// Sections follow each other in the order 1, (2), 3, 4, 5, 6, 7, and a message
// may repeat the run from section 2, 3 or 4 after a data section.
bool may_follow(std::uint8_t number, std::uint8_t previous) {
    // A previous of 0 means the message has had no section yet, so only section 1 may open it.
    // After a 7, the repeated run may restart at 2, 3 or 4. Sections 5, 6 and 7 each have a single
    // predecessor, so every field carries all three.
    switch (number) {
        case 1:
            return previous == 0;
        case 2:
            return previous == 1 || previous == 7;
        case 3:
            return previous == 1 || previous == 2 || previous == 7;
        case 4:
            return previous == 3 || previous == 7;
        case 5:
            return previous == 4;
        case 6:
            return previous == 5;
        case 7:
            return previous == 6;
        default:
            return false;
    }
}

}  // namespace

// Each test subtracts rather than adds, so an offset near 2^64 cannot wrap past the check.
Result<void> MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
        return fail("read of {} bytes at offset {} runs past the end", out.size(), offset);
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
}

// The size is taken once from st_size, so only a regular file is accepted and anything else fails
// with the text for EINVAL.
Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
    format::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(format::system_error_text(errno));
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) return fail(format::system_error_text(errno));
    if (!S_ISREG(status.st_mode)) return fail(format::system_error_text(EINVAL));
    const auto size = static_cast<std::uint64_t>(status.st_size);
    return std::unique_ptr<FileSource>(new FileSource(std::move(file), size));
}

// pread may return fewer bytes than asked, so the read is repeated from where it stopped. An
// interrupted call is retried, and a return of 0 means the file ended before `out` was full.
Result<void> FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ::ssize_t count = ::pread(file_.get(), out.data() + filled, out.size() - filled,
                                        static_cast<::off_t>(offset + filled));
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(format::system_error_text(errno));
        }
        if (count == 0) return fail("file ends early at offset {}", offset + filled);
        filled += static_cast<std::size_t>(count);
    }
    return {};
}

// A hit needs the whole range inside the buffered bytes, tested without adding offsets. With 8192
// bytes buffered from 0, fetch(8190, 5) misses because only 2 bytes remain, so the buffer refills
// from 8190. The refill requires offset within the source and length no more than it reads.
Result<std::span<const std::uint8_t>> SectionReader::fetch(std::uint64_t offset,
                                                           std::size_t length) {
    if (offset >= buffer_offset_ && offset - buffer_offset_ <= buffer_length_ &&
        length <= buffer_length_ - (offset - buffer_offset_))
        return std::span<const std::uint8_t>(buffer_.data() + (offset - buffer_offset_), length);
    // Refill from `offset` onwards so that the following sections come from memory.
    const std::uint64_t available = source_.size() - offset;
    const auto fill = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, available));
    // Emptied before the read, so a failed read leaves no stale bytes that a later fetch would
    // take as a hit.
    buffer_length_ = 0;
    KIV_TRY(source_.read(offset, std::span(buffer_.data(), fill)));
    buffer_offset_ = offset;
    buffer_length_ = fill;
    return std::span<const std::uint8_t>(buffer_.data(), length);
}

// A section that fits the buffer is copied through fetch, which leaves the bytes after it buffered
// for the next header. A longer section is read straight into `body` and leaves the buffer
// untouched.
Result<void> SectionReader::load(std::uint64_t offset, std::uint64_t length,
                                 std::vector<std::uint8_t>& body) {
    body.resize(static_cast<std::size_t>(length));
    if (length <= kBufferSize) {
        KIV_ASSIGN_OR_RETURN(auto bytes, fetch(offset, static_cast<std::size_t>(length)));
        std::copy(bytes.begin(), bytes.end(), body.begin());
        return {};
    }
    return source_.read(offset, body);
}

Result<std::vector<std::uint8_t>> SectionReader::section_bytes(SectionSpan span) {
    return section_part(span, 0, span.length);
}

Result<std::vector<std::uint8_t>> SectionReader::section_part(SectionSpan span, std::uint64_t from,
                                                              std::uint64_t count) {
    // The span may come from the caller, so it is checked against the file before use, again by
    // subtraction.
    if (span.offset > source_.size() || span.length > source_.size() - span.offset)
        return fail("section at offset {} of length {} lies outside the file", span.offset,
                    span.length);
    if (from > span.length || count > span.length - from)
        return fail("{} bytes from byte {} lie outside the section at offset {} of length {}",
                    count, from, span.offset, span.length);
    std::vector<std::uint8_t> bytes;
    KIV_TRY(load(span.offset + from, count, bytes));
    return bytes;
}

// Requires position_ to be at most the source size, which every step that advances it keeps. The
// total, from octets 9-16, must cover at least the indicator and the end section, 20 bytes.
Result<void> SectionReader::start_message() {
    const std::uint64_t remaining = source_.size() - position_;
    if (remaining < kIndicatorLength)
        return fail("{} stray bytes at offset {} are not a GRIB message", remaining, position_);
    KIV_ASSIGN_OR_RETURN(auto indicator, fetch(position_, kIndicatorLength));
    if (!starts_with(indicator, "GRIB")) return fail("no GRIB message at offset {}", position_);
    if (indicator[7] != 2)
        return fail("message at offset {} is GRIB edition {}, not 2", position_, indicator[7]);
    const std::uint64_t total = load_be64(indicator.data() + 8);
    if (total < kIndicatorLength + kEndLength)
        return fail("message at offset {} declares {} bytes, too few for a message", position_,
                    total);
    if (total > remaining)
        return fail("message at offset {} declares {} bytes but the file holds {} from there",
                    position_, total, remaining);

    // Resetting last_section_ lets only section 1 follow. Clearing pending_ keeps the previous
    // message's grid from reaching this message's fields.
    in_message_ = true;
    message_offset_ = position_;
    message_end_ = position_ + total;
    discipline_ = indicator[6];
    last_section_ = 0;
    pending_ = Field{};
    position_ += kIndicatorLength;
    return {};
}

Result<std::optional<Field>> SectionReader::next() {
    if (failure_) return std::unexpected(*failure_);
    auto step = [&]() -> Result<std::optional<Field>> {
        for (;;) {
            if (!in_message_) {
                if (position_ == source_.size()) return std::nullopt;
                KIV_TRY(start_message());
                continue;
            }
            // Every section leaves room for the end section, and so does the indicator.
            const std::uint64_t left = message_end_ - position_;
            // At most 5 bytes are fetched, so when only the 4-byte end section remains the fetch
            // stays inside the message.
            KIV_ASSIGN_OR_RETURN(
                auto head, fetch(position_, static_cast<std::size_t>(
                                                std::min<std::uint64_t>(left, kSectionHeader))));
            // The end section must fill exactly the message's last 4 bytes and must follow a data
            // section.
            if (starts_with(head, "7777")) {
                if (left != kEndLength)
                    return fail(
                        "end section at offset {} lies {} bytes before the end of its "
                        "message",
                        position_, left - kEndLength);
                if (last_section_ != 7)
                    return fail(
                        "message at offset {} ends after section {}, not after a data "
                        "section",
                        message_offset_, last_section_);
                in_message_ = false;
                position_ = message_end_;
                continue;
            }
            if (left < kSectionHeader)
                return fail("section header at offset {} runs past the end of its message",
                            position_);
            const std::uint64_t length = load_be32(head.data());
            const std::uint8_t number = head[4];
            if (number < 1 || number > 7)
                return fail("unknown section number {} at offset {}", number, position_);
            if (length < kSectionHeader)
                return fail("section {} at offset {} has length {}, shorter than its header",
                            number, position_, length);
            // Subtracting 4 keeps room for the end section, which guarantees that left is at least
            // 4 at the next header.
            if (length > left - kEndLength)
                return fail(
                    "section {} at offset {} of length {} runs past the end of its "
                    "message",
                    number, position_, length);
            if (!may_follow(number, last_section_))
                return fail("section {} at offset {} cannot follow section {}", number, position_,
                            last_section_);

            const SectionSpan span{position_, length};
            // Section 2 is only checked for order. The grid span stays in pending_ so that a run
            // repeated from section 4 inherits it, while a new section 4 empties the spans of
            // sections 5 to 7.
            switch (number) {
                case 1:
                    KIV_TRY(load(span.offset, span.length, identification_));
                    break;
                case 3:
                    pending_.grid = span;
                    break;
                case 4:
                    KIV_TRY(load(span.offset, span.length, product_));
                    pending_.representation = pending_.bitmap = pending_.data = SectionSpan{};
                    break;
                case 5:
                    pending_.representation = span;
                    break;
                case 6:
                    pending_.bitmap = span;
                    break;
                case 7:
                    pending_.data = span;
                    break;
                default:
                    break;
            }
            last_section_ = number;
            position_ += length;
            // The field is returned as a copy and pending_ is kept. A message laid out as 1, 3, 4,
            // 5, 6, 7, 4, 5, 6, 7 therefore gives two fields with the same grid, numbered n+1 and
            // n+2 across the file.
            if (number == 7) {
                pending_.band = ++band_;
                pending_.message_offset = message_offset_;
                pending_.discipline = discipline_;
                pending_.identification = Octets(identification_);
                pending_.product = Octets(product_);
                return pending_;
            }
        }
    };
    // The error is latched here, so every later call returns it without reading the source again.
    auto result = step();
    if (!result) failure_ = result.error();
    return result;
}

}  // namespace kiv::grib2
