#pragma once

// The record of one publication, kept in its staging area. Fields are NUL
// terminated, so that any path a file system allows is kept byte for byte.
//
//   "kiv-publication" "1" state
//   ("entry" name device inode)*        staged entries, moved into the output folder
//   ("file" published temporary device inode)*   written beside their names
//   "end"
//
// state is "prepared" while the files beside their names are being written
// (their devices and inodes still 0) and "committed" once everything is in
// place to be published.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Which file a name held when it was recorded.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct JournalEntry {
    std::string name;  // one entry of the output folder
    FileIdentity identity;
    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

struct JournalFile {
    std::filesystem::path published;
    std::filesystem::path temporary;
    FileIdentity identity;
    friend bool operator==(const JournalFile&, const JournalFile&) = default;
};

struct Journal {
    bool committed = false;
    std::vector<JournalEntry> entries;
    std::vector<JournalFile> files;
    friend bool operator==(const Journal&, const Journal&) = default;
};

std::string serialize_journal(const Journal& journal);

// Nothing for bytes that are not a whole journal: a name that is not one
// entry of a folder, a relative path, a missing field or terminator.
std::optional<Journal> parse_journal(std::string_view bytes);

}  // namespace kiv
