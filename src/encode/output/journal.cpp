/*
 * Turns a Journal into a flat run of NUL-terminated fields and reads such bytes back, accepting
 * only the exact form serialize_journal writes. The parser walks a Fields cursor from front to
 * back: magic, version and state, then entry records, then file records, then "end" with nothing
 * after it. Any field that fails its check makes the whole parse give nothing, so a truncated or
 * altered journal is never half read.
 */
#include "encode/output/journal.hpp"

#include <charconv>

namespace kiv {

namespace {

constexpr std::string_view kMagic = "kiv-publication";
constexpr std::string_view kVersion = "1";

// The terminator follows every field, the last one included, so serialized bytes always end with a
// NUL.
void put(std::string& out, std::string_view field) {
    out += field;
    out += '\0';
}

// Numbers go out as plain decimal with no leading zeros, the one form number() accepts back: 0 is
// "0", 42 is "42".
void put(std::string& out, std::uint64_t number) {
    put(out, std::to_string(number));
}

// Reads NUL-terminated fields off the front of the bytes.
class Fields {
  public:
    explicit Fields(std::string_view bytes) : rest_(bytes) {}

    std::optional<std::string_view> text() {
        // Text with no NUL after it is an unterminated field, so truncated bytes yield nothing
        // rather than a shortened field.
        const std::size_t end = rest_.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view field = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        return field;
    }

    std::optional<std::uint64_t> number() {
        // Decimal digits in their one written form, so that a journal reads back
        // to the bytes it came from.
        const auto field = text();
        // "" and "042" are refused, while "0" passes because its size is 1; from_chars alone would
        // read "042" as 42, which serializes back to different bytes.
        if (!field || field->empty() || (field->size() > 1 && field->front() == '0'))
            return std::nullopt;
        std::uint64_t value = 0;
        const auto [end, error] =
            std::from_chars(field->data(), field->data() + field->size(), value);
        // A value too large for 64 bits sets an error, and the end check refuses trailing text
        // such as "12x".
        if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
        return value;
    }

    std::optional<FileIdentity> identity() {
        const auto device = number();
        const auto inode = number();
        if (!device || !inode) return std::nullopt;
        return FileIdentity{*device, *inode};
    }

    std::optional<std::filesystem::path> absolute_path() {
        const auto field = text();
        if (!field || !field->starts_with('/')) return std::nullopt;
        return std::filesystem::path(*field);
    }

    bool empty() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

// A name must stay one entry of the output folder: "", ".", ".." and "a/b" would name the folder
// itself, its parent or something deeper.
bool is_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::string serialize_journal(const Journal& journal) {
    std::string out;
    put(out, kMagic);
    put(out, kVersion);
    put(out, journal.committed ? "committed" : "prepared");
    for (const JournalEntry& entry : journal.entries) {
        put(out, "entry");
        put(out, entry.name);
        put(out, entry.identity.device);
        put(out, entry.identity.inode);
    }
    for (const JournalFile& file : journal.files) {
        put(out, "file");
        put(out, file.published.native());
        put(out, file.temporary.native());
        put(out, file.identity.device);
        put(out, file.identity.inode);
    }
    put(out, "end");
    return out;
}

std::optional<Journal> parse_journal(std::string_view bytes) {
    Fields fields(bytes);
    if (fields.text() != kMagic || fields.text() != kVersion) return std::nullopt;
    Journal journal;
    const auto state = fields.text();
    if (state != "committed" && state != "prepared") return std::nullopt;
    journal.committed = state == "committed";
    for (;;) {
        const auto kind = fields.text();
        // A missing field compares unequal to every word, so bytes without their "end" fail in the
        // else branch.
        if (kind == "end") break;
        // Entries are taken only before the first file record; an entry after a file falls to the
        // else branch and fails, keeping the one order serialize_journal writes.
        if (kind == "entry" && journal.files.empty()) {
            const auto name = fields.text();
            if (!name || !is_entry_name(*name)) return std::nullopt;
            const auto identity = fields.identity();
            if (!identity) return std::nullopt;
            journal.entries.push_back({std::string(*name), *identity});
        } else if (kind == "file") {
            auto published = fields.absolute_path();
            auto temporary = fields.absolute_path();
            const auto identity = fields.identity();
            if (!published || !temporary || !identity) return std::nullopt;
            journal.files.push_back({std::move(*published), std::move(*temporary), *identity});
        } else {
            return std::nullopt;
        }
    }
    // Bytes after "end" refuse the journal, so an accepted journal serializes back to exactly its
    // input.
    if (!fields.empty()) return std::nullopt;
    return journal;
}

}  // namespace kiv
