#pragma once

// A reader of GRIB2 section structure: it walks messages and their sections
// through one 8 KiB buffer, checks every length against its message and its
// file before use, and hands out one field (product definition through data
// section) at a time. Only the identification and product definition bodies
// are read; every other section is located, never loaded.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "format/file_descriptor.hpp"
#include "format/result.hpp"

namespace kiv::grib2 {

// GRIB2 and PNG store multi-octet numbers big-endian.
inline std::uint16_t load_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
    return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

// GRIB2 writes signed numbers as sign and magnitude: the top bit is the sign.
inline std::int32_t sign_magnitude8(std::uint8_t octet) {
    const std::int32_t magnitude = octet & 0x7F;
    return (octet & 0x80) ? -magnitude : magnitude;
}
inline std::int32_t sign_magnitude16(std::uint16_t bits) {
    const std::int32_t magnitude = bits & 0x7FFF;
    return (bits & 0x8000) ? -magnitude : magnitude;
}
inline std::int64_t sign_magnitude32(std::uint32_t bits) {
    const std::int64_t magnitude = bits & 0x7FFFFFFF;
    return (bits & 0x80000000u) ? -magnitude : magnitude;
}

// The bytes of one whole section (its 5-octet header included), addressed by the
// octet numbers of the GRIB2 tables: octet 1 is the first byte of the section.
class Octets {
  public:
    Octets() = default;
    explicit Octets(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    // Whether octet `last` (1-based) lies inside the section.
    bool reaches(std::size_t last) const { return last <= bytes_.size(); }
    // The readers below require reaches(octet + width - 1).
    std::uint8_t u8(std::size_t octet) const { return bytes_[octet - 1]; }
    std::uint16_t u16(std::size_t octet) const { return load_be16(&bytes_[octet - 1]); }
    std::uint32_t u32(std::size_t octet) const { return load_be32(&bytes_[octet - 1]); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    std::span<const std::uint8_t> bytes_{};
};

// Where a section lies in the file: offset of its first octet and its length
// including the header. A length of 0 means the field has no such section.
struct SectionSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool present() const { return length != 0; }
    friend bool operator==(const SectionSpan&, const SectionSpan&) = default;
};

// One field: a product definition, data representation, bitmap and data
// section run, with its message's indicator and identification and the most
// recent grid definition. The views stay valid until the next call to next().
struct Field {
    std::uint64_t band = 0;            // 1-based position in the file
    std::uint64_t message_offset = 0;  // offset of the message's "GRIB"
    std::uint8_t discipline = 0;       // indicator section, octet 7
    Octets identification{};           // section 1
    Octets product{};                  // section 4
    SectionSpan grid{};                // section 3
    SectionSpan representation{};      // section 5
    SectionSpan bitmap{};              // section 6
    SectionSpan data{};                // section 7
};

// Where the bytes come from: a file read with positioned reads, or memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `out` from `offset`; the caller keeps offset + out.size() within size().
    virtual format::Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    format::Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override;

  private:
    std::span<const std::uint8_t> bytes_;
};

class FileSource final : public ByteSource {
  public:
    // Opens `path` for reading; the error is the operating system's text.
    static format::Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
    std::uint64_t size() const override { return size_; }
    format::Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) override;

  private:
    FileSource(format::FileDescriptor file, std::uint64_t size)
        : file_(std::move(file)), size_(size) {}
    format::FileDescriptor file_;
    std::uint64_t size_;
};

class SectionReader {
  public:
    static constexpr std::size_t kBufferSize = 8192;

    explicit SectionReader(ByteSource& source) : source_(source) {}

    // The next field in file order, nothing after the last message, or a text
    // naming the structural fault and its offset. After an error the reader
    // stays failed and returns the same error again.
    format::Result<std::optional<Field>> next();

    // The bytes of any section of the file, read on demand.
    format::Result<std::vector<std::uint8_t>> section_bytes(SectionSpan span);
    // `count` bytes of a section from byte `from` of it (0: its first octet), which
    // must lie inside the section: the descriptors of a data section without its data.
    format::Result<std::vector<std::uint8_t>> section_part(SectionSpan span, std::uint64_t from,
                                                           std::uint64_t count);

  private:
    // A view of `length` bytes at `offset`, through the buffer when they fit in it;
    // the view lives until the next fetch.
    format::Result<std::span<const std::uint8_t>> fetch(std::uint64_t offset, std::size_t length);
    // Copies a section into `body`, which keeps it for the caller.
    format::Result<void> load(std::uint64_t offset, std::uint64_t length,
                              std::vector<std::uint8_t>& body);
    format::Result<void> start_message();

    ByteSource& source_;
    std::array<std::uint8_t, kBufferSize> buffer_{};
    std::uint64_t buffer_offset_ = 0;
    std::size_t buffer_length_ = 0;

    std::optional<format::Error> failure_{};
    std::uint64_t position_ = 0;  // next message, or next section inside a message
    bool in_message_ = false;
    std::uint64_t message_offset_ = 0;
    std::uint64_t message_end_ = 0;
    std::uint8_t discipline_ = 0;
    std::uint8_t last_section_ = 0;  // number of the previous section of this message
    std::uint64_t band_ = 0;
    std::vector<std::uint8_t> identification_{};
    std::vector<std::uint8_t> product_{};
    Field pending_{};
};

}  // namespace kiv::grib2
