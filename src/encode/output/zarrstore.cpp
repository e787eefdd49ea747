/*
 * Checks a caller's codes and document, then writes a store: per variable an array document and
 * one shard of Zstandard chunks with its index at the end, three coordinate arrays, and a root
 * group document. write_store checks everything that needs no disk before touching the path, then
 * builds the store in a flock-locked scratch folder beside the target and swaps it in at the end,
 * so a failed write leaves the previous store. The Scratch object removes its folder unless
 * released, and clear_abandoned_scratch removes scratch folders of writers no longer alive,
 * recognized by name and by their lock being free. Each written document and shard index is parsed
 * back with the reader before it counts.
 */
#include "encode/output/zarrstore.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "encode/output/atomic_file.hpp"
#include "encode/output/atomic_swap.hpp"
#include "encode/output/compress.hpp"
#include "format/file_descriptor.hpp"
#include "format/format.hpp"
#include "format/utf8.hpp"
#include "format/whole_file.hpp"
#include "zarr/array.hpp"
#include "zarr/bundle_metadata.hpp"
#include "zarr/chunk.hpp"
#include "zarr/coordinates.hpp"
#include "zarr/delta.hpp"
#include "zarr/documents.hpp"
#include "zarr/geometry.hpp"
#include "zarr/group.hpp"
#include "zarr/json_fields.hpp"
#include "zarr/paths.hpp"
#include "zarr/shard.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The Zstandard level used for every store chunk.
constexpr int kStoreLevel = 15;
// Shard bytes gather in a 1 MiB buffer before each write.
constexpr std::size_t kShardBuffer = std::size_t{1} << 20;
// Codes are bytes, so this is 2^31 bytes for one series chunk's time x height x width product.
constexpr std::uint64_t kChunkLimit = std::uint64_t{1} << 31;  // codes of one chunk

using zarr::field;

// Accepts signed or unsigned JSON integers above zero: 7 gives 7; 0, -3, 2.5 and a missing value
// give nullopt.
std::optional<std::uint64_t> positive_integer(const json::Value* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n > 0 ? std::optional(n) : std::nullopt;
    }
    const auto n = value->get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
}

// A caller's nodataCode as the store's fill byte.
std::optional<std::uint8_t> byte_code(const json::Value* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n <= 255 ? std::optional(static_cast<std::uint8_t>(n)) : std::nullopt;
    }
    const auto n = value->get<std::int64_t>();
    return n >= 0 && n <= 255 ? std::optional(static_cast<std::uint8_t>(n)) : std::nullopt;
}

std::string display_path(const fs::path& path) {
    // Lossy UTF-8, so a report path never fails to convert.
    return format::to_utf8_lossy(path.native());
}

std::unexpected<EncodeError> system_failure(const fs::path& path, int error) {
    return conversion_error("{}: {}", quoted(path), system_error_text(error));
}

// An array name must stay one directory entry of the store and must not take
// the place of another array.
bool usable_array_name(std::string_view name) {
    // This rejects empty names, "." and "..", any separator or NUL, and the root document's own
    // name.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           name != zarr::kDocumentName;
}

// The extents as 64-bit counts, each checked positive before a Grid is made.
struct Grid {
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t frames;
};

// A caller's document: the extents read before the store reader sees it.
EncodeResult<Grid> read_grid(const json::Value& metadata) {
    // Width, then height, then frameCount are checked, and the first failure is the one reported.
    const auto* grid = field(&metadata, "grid");
    const auto width = positive_integer(field(grid, "width"));
    if (!width) return conversion_error("metadata grid {} is invalid", "width");
    const auto height = positive_integer(field(grid, "height"));
    if (!height) return conversion_error("metadata grid {} is invalid", "height");
    const auto frames = positive_integer(field(field(&metadata, "time"), "frameCount"));
    if (!frames) return conversion_error("metadata frameCount is invalid");
    return Grid{*width, *height, *frames};
}

// The same checks against a parsed description, whose frame count is its number of frame offsets.
EncodeResult<Grid> described_grid(const BundleDescription& description) {
    const DescribedGrid& grid = description.grid();
    if (grid.width == 0) return conversion_error("metadata grid {} is invalid", "width");
    if (grid.height == 0) return conversion_error("metadata grid {} is invalid", "height");
    const std::uint64_t frames = description.time().frame_offsets.size();
    if (frames == 0) return conversion_error("metadata frameCount is invalid");
    return Grid{grid.width, grid.height, frames};
}

EncodeResult<zarr::Geometry> store_geometry(const Grid& grid, CellSize tile,
                                            std::optional<CellSize> block) {
    // A block selects the series layout, and the tile is then unused.
    if (block) {
        if (block->width == 0 || block->height == 0)
            return conversion_error("a series block must be two positive cell counts");
        // The block is not clamped to the grid, so its chunk can be far larger than a plane.
        const auto geometry = zarr::Geometry::series(grid.frames, grid.height, grid.width,
                                                     block->width, block->height);
        // For example a 4096 x 4096 chunk with a time chunk of 200 gives 16,777,216 codes a plane
        // and 3,355,443,200 in all, above the 2,147,483,648 limit, so it is refused.
        std::uint64_t plane = 0, chunk = 0;
        if (__builtin_mul_overflow(geometry.chunk_height, geometry.chunk_width, &plane) ||
            __builtin_mul_overflow(plane, geometry.time_chunk, &chunk) || chunk > kChunkLimit)
            return conversion_error("a chunk of {}x{}x{} codes is too large", geometry.time_chunk,
                                    geometry.chunk_height, geometry.chunk_width);
        return geometry;
    }
    // Without a block the tiled layout is used, and the tile must be positive in both directions.
    if (tile.width == 0 || tile.height == 0)
        return conversion_error("a tile must be two positive cell counts");
    return zarr::Geometry::tiled(grid.frames, grid.height, grid.width, tile.width, tile.height);
}

EncodeResult<void> check_array_names(std::span<const StoreVariable> codes) {
    // The coordinate names are inserted first, so a variable can take neither a coordinate's name
    // nor another variable's; the failed insert catches both.
    std::set<std::string_view> names;
    for (auto coordinate : zarr::kCoordinates) names.insert(zarr::coordinate_name(coordinate));
    for (const auto& variable : codes) {
        if (!usable_array_name(variable.id) || !names.insert(variable.id).second)
            return conversion_error("{:?} is not a usable array name in a store", variable.id);
    }
    return {};
}

// A caller's document: its variable objects, once they name the codes in order.
EncodeResult<const json::Value*> match_variables(const json::Value& metadata,
                                                 std::span<const StoreVariable> codes) {
    const auto* variables = field(&metadata, "variables");
    if (variables == nullptr || !variables->is_array())
        return conversion_error("metadata variables missing");
    // The counts must match and each object's "id" must be a string equal to the code's id at the
    // same index.
    bool same = variables->size() == codes.size();
    for (std::size_t i = 0; same && i < codes.size(); ++i) {
        const auto* id = field(&(*variables)[i], "id");
        same = id != nullptr && id->is_string() && id->as_string() == codes[i].id;
    }
    if (!same) return conversion_error("the codes do not name the metadata's variables in order");
    KIV_TRY(check_array_names(codes));
    return variables;
}

EncodeResult<void> match_described(std::span<const DescribedVariable> described,
                                   std::span<const StoreVariable> codes) {
    // The ids are compared pairwise through projections, and unequal lengths also fail.
    const bool same =
        std::ranges::equal(described, codes, {}, &DescribedVariable::id, &StoreVariable::id);
    if (!same) return conversion_error("the codes do not name the metadata's variables in order");
    return check_array_names(codes);
}

// The store path with any trailing separators dropped; its last component
// must name an entry of its own, so that neither the working directory nor a
// parent is ever replaced.
EncodeResult<fs::path> store_target(const fs::path& path) {
    fs::path target = path;
    while (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..")
        return conversion_error("{} is not a usable store path", quoted(path));
    return target;
}

// Only an absent path, an empty directory or a store of this layout (its root
// document read back by the group reader) may be replaced.
EncodeResult<void> check_replaceable(const fs::path& target) {
    std::error_code error;
    // A missing path is no error here; it means nothing to replace.
    const auto status = fs::status(target, error);  // a link to a directory counts as one
    if (error && error != std::errc::no_such_file_or_directory)
        return system_failure(target, error.value());
    if (!fs::exists(status)) return {};
    if (!fs::is_directory(status))
        return conversion_error("{} exists and is not a directory", quoted(target));
    // An is_empty error falls through to the store check below.
    if (fs::is_empty(target, error) && !error) return {};
    const auto root = decode::read_whole_file(target / zarr::kDocumentName);
    // The folder counts as a store only when its root document reads back as group metadata.
    const bool store =
        root && zarr::parse_group_metadata(
                    std::string_view(reinterpret_cast<const char*>(root->data()), root->size()))
                    .has_value();
    if (!store)
        return conversion_error(
            "{} is a directory but not a store of this layout; it is left as it is",
            quoted(target));
    return {};
}

// Whether `name` is a scratch directory of the target named `target`, as
// sibling_directory makes them (".NAME.xxxxxxxx.tmp"), or a previous store
// that replace_store moved aside (the same with ".old").
bool is_scratch_of(std::string_view name, std::string_view target, bool& aside) {
    // Example with target "store": ".store.0a1b2c3d.tmp" loses ".store", leaving ".0a1b2c3d.tmp"
    // of 13 characters; eight hex digits are checked, and ".tmp" remains.
    if (!name.starts_with('.') || !name.substr(1).starts_with(target)) return false;
    name.remove_prefix(1 + target.size());
    // 13 is the shortest tail: one dot, eight hex digits and ".tmp".
    if (!name.starts_with('.') || name.size() < 13) return false;
    const std::string_view hex = name.substr(1, 8);
    if (!std::ranges::all_of(
            hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    name.remove_prefix(9);
    // A tail of ".tmp.old" marks a previous store moved aside by replace_store.
    aside = name == ".tmp.old";
    return aside || name == ".tmp";
}

// Whether a live writer holds the scratch directory at `path`: each writer
// keeps the kernel's lock on its own scratch until it is done with it, and
// the lock dies with the writer.
bool held_by_live_writer(const fs::path& path) {
    // O_NOFOLLOW keeps a link from being followed; a folder that cannot be opened counts as held,
    // so it is never removed.
    format::FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The non-blocking lock fails while any other open description holds it, including the writer
    // in this same process; a lock taken here ends when `fd` closes on return.
    return fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

// A write that was killed before its swap leaves its scratch directory beside
// the target, under a name no later write would choose again; the next write
// of the same target removes it, unless a live writer still holds it. A
// previous store moved aside and never replaced goes back in its place first.
// Best effort: litter that cannot be removed does not stop a write.
void clear_abandoned_scratch(const fs::path& target) {
    // A bare target name means its siblings are in the working directory.
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string name = target.filename().string();
    std::vector<std::pair<fs::path, bool>> found;
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        bool aside = false;
        std::error_code kind;
        // Links are skipped, so nothing is removed or renamed through a link with a scratch name.
        if (is_scratch_of(it->path().filename().string(), name, aside) && !it->is_symlink(kind) &&
            it->is_directory(kind))
            found.emplace_back(it->path(), aside);
    }
    // Matches are collected first, so the renames and removals below do not change the folder
    // while it is listed.
    for (const auto& [path, aside] : found) {
        if (held_by_live_writer(path)) continue;
        // An aside store goes back only when nothing, not even a dangling link, holds the target's
        // name; if that fails it is removed like any scratch.
        if (aside && !fs::exists(fs::symlink_status(target, error)) &&
            ::rename(path.c_str(), target.c_str()) == 0)
            continue;
        fs::remove_all(path, error);
    }
}

// A fresh directory beside the target, on the same file system, so that the
// finished store can be renamed into place; locked by this writer for as long
// as the returned descriptor stays open.
EncodeResult<std::pair<fs::path, format::FileDescriptor>> sibling_directory(
    const fs::path& target) {
    // The target's parent is created so that the sibling mkdir can succeed on a first write.
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return system_failure(parent, error.value());
    }
    for (int attempt = 0;; ++attempt) {
        // An existing name (EEXIST) makes another attempt with a new name from beside, up to 101;
        // other errors return at once.
        fs::path candidate = beside(target, ".tmp");
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            format::FileDescriptor fd(
                ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The lock is taken right after creation; if it cannot be, the new folder is removed
            // and the error reported.
            if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                // errno is saved before rmdir can change it.
                const int error = errno;
                ::rmdir(candidate.c_str());
                return system_failure(candidate, error);
            }
            return std::pair(std::move(candidate), std::move(fd));
        }
        if (errno != EEXIST || attempt == 100) return system_failure(candidate, errno);
    }
}

// Puts the finished store in the target's place and removes the previous one.
EncodeResult<void> replace_store(const fs::path& written, const fs::path& target) {
    // The aside name is the scratch name plus ".old", which is_scratch_of recognizes.
    fs::path aside = written;
    aside += ".old";
    const auto replaced = swap_into_place(written, target, aside);
    if (!replaced) return system_failure(replaced.error().path, replaced.error().error);
    // An empty result means nothing stood at the target, so nothing is left to remove.
    if (!*replaced) return {};
    std::error_code error;
    // The replaced store lies at the scratch name or aside, wherever the swap left it.
    fs::remove_all(**replaced, error);
    // A store left aside is cleared by the next write of the target instead.
    if (error && **replaced == written) return system_failure(written, error.value());
    return {};
}

// The temporary directory of one write, locked while the write lives and
// removed if it does not finish.
class Scratch {
  public:
    // The scratch folder and the descriptor that holds its lock for this writer.
    Scratch(fs::path path, format::FileDescriptor lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // The body runs before lock_ is destroyed, so the folder is removed while its lock is still
    // held.
    ~Scratch() {
        if (path_.empty()) return;
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }
    // Called once the store is in place, so the destructor leaves the scratch name alone.
    void release() { path_.clear(); }

  private:
    fs::path path_;
    format::FileDescriptor lock_;
};

// The shard file: written by the calling thread through one buffer.
class ShardWriter {
  public:
    // Parent folders are created and any existing shard is truncated.
    static EncodeResult<ShardWriter> create(const fs::path& path) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return system_failure(path.parent_path(), error.value());
        format::FileDescriptor file(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (file.get() < 0) return system_failure(path, errno);
        return ShardWriter(path, std::move(file));
    }
    ShardWriter(ShardWriter&&) noexcept = default;
    ShardWriter& operator=(ShardWriter&&) = delete;

    EncodeResult<void> append(std::span<const std::uint8_t> bytes) {
        // Example: with 900 KiB buffered, a 200 KiB append flushes the 900 KiB and then buffers;
        // an append of 1 MiB or more is written directly after the flush.
        if (buffer_.size() + bytes.size() > kShardBuffer) {
            KIV_TRY(flush());
            if (bytes.size() >= kShardBuffer) return write_through(bytes);
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    EncodeResult<void> close() {
        KIV_TRY(flush());
        // The buffer is flushed before the descriptor is closed, and a close error is reported
        // too.
        if (const int error = file_.close(); error != 0) return system_failure(path_, error);
        return {};
    }

  private:
    ShardWriter(fs::path path, format::FileDescriptor file)
        : path_(std::move(path)), file_(std::move(file)) {
        buffer_.reserve(kShardBuffer);
    }

    EncodeResult<void> flush() {
        // The buffer is cleared even when the write fails.
        auto written = write_through(buffer_);
        buffer_.clear();
        return written;
    }

    EncodeResult<void> write_through(std::span<const std::uint8_t> bytes) {
        if (const int error = write_all(file_.get(), bytes); error != 0)
            return system_failure(path_, error);
        return {};
    }

    fs::path path_;
    format::FileDescriptor file_;
    std::vector<std::uint8_t> buffer_;
};

// Returns the number of bytes written, counted in the report.
EncodeResult<std::uint64_t> write_document(const fs::path& path, const std::string& text) {
    return write_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// One variable's result: document plus shard bytes, its chunk count, and the document for the root
// group.
struct ArrayWritten {
    std::uint64_t bytes;
    std::uint64_t chunks;
    json::Value document;
};

// The checks of one variable's codes that need no disk; returns its fill code.
EncodeResult<std::uint8_t> check_variable(const StoreVariable& variable,
                                          std::optional<std::uint8_t> fill,
                                          const zarr::Geometry& geometry) {
    // The fill code must be a byte; it pads chunks where the grid ends.
    if (!fill) return conversion_error("{}: nodataCode is not a byte", variable.id);
    // Exactly one plane per frame.
    if (variable.planes.size() != geometry.frames)
        return conversion_error("{}: {} planes for an axis of {} frames", variable.id,
                                variable.planes.size(), geometry.frames);
    // Once every plane holds width x height codes, every product of the
    // geometry stays within 64 bits: the planes are in memory.
    std::uint64_t cells = 0;
    // If width times height overflows, every plane fails the size check, since no plane in memory
    // can hold that many codes.
    const bool overflows = __builtin_mul_overflow(geometry.width, geometry.height, &cells);
    for (const auto plane : variable.planes)
        if (overflows || plane.size() != cells)
            return conversion_error("{}: a plane of {} codes on a {}x{} grid", variable.id,
                                    plane.size(), geometry.width, geometry.height);
    return *fill;
}

EncodeResult<ArrayWritten> write_variable(const fs::path& root, const StoreVariable& variable,
                                          const json::Value& object, std::uint8_t fill,
                                          const zarr::Geometry& geometry, bool delta,
                                          CompressionPool& pool) {
    // Only variables with a previous value get the delta codec, and only when delta is requested.
    const bool delta_codec = delta && variable.previous;
    auto document =
        zarr::array_document(geometry, object, variable.previous ? "previous" : "raw", delta_codec);
    const std::string text = dump_json(document);
    // The document is parsed back before it is written, so one the reader refuses is never stored.
    if (auto parsed = zarr::parse_array_metadata(text); !parsed)
        return conversion_error("{}: array document is invalid: {}", variable.id, parsed.error());
    KIV_ASSIGN_OR_RETURN(const std::uint64_t document_bytes,
                         write_document(root / zarr::array_document_path(variable.id), text));

    const fs::path shard_path = root / zarr::shard_path(variable.id);
    KIV_ASSIGN_OR_RETURN(ShardWriter shard, ShardWriter::create(shard_path));

    // Chunks are compressed one time chunk at a time, with `frames` reused as that time chunk's
    // output slots.
    const std::uint64_t per_time_chunk = geometry.chunks_per_time_chunk();
    std::vector<zarr::IndexEntry> entries;
    entries.reserve(geometry.chunks_per_shard());
    std::vector<std::vector<std::uint8_t>> frames(per_time_chunk);
    std::uint64_t data_bytes = 0;
    for (std::uint64_t k = 0; k < geometry.time_chunks(); ++k) {
        // Each call writes only frames[i], and the chunk index is k * per_time_chunk + i, so the
        // slots follow chunk order.
        auto compressed = pool.run(per_time_chunk, [&](std::size_t i) -> EncodeResult<void> {
            auto chunk = zarr::cut_chunk(geometry, variable.planes,
                                         geometry.chunk_position(k * per_time_chunk + i), fill);
            // Delta coding changes the chunk in place before compression, in steps of one chunk
            // plane.
            if (delta_codec) zarr::delta_encode(chunk, geometry.chunk_plane_length());
            KIV_ASSIGN_OR_RETURN(frames[i], compress_chunk(chunk));
            return {};
        });
        KIV_TRY(compressed);
        // Frames are appended in chunk order with a running offset: frames of 100 and 40 bytes
        // give ranges {0, 100} and {100, 40}.
        for (auto& frame : frames) {
            KIV_TRY(shard.append(frame));
            entries.push_back(zarr::ChunkRange{data_bytes, frame.size()});
            data_bytes += frame.size();
            // Each frame's memory is freed once it is in the shard.
            frame = {};
        }
    }
    if (entries.size() != geometry.chunks_per_shard())
        return conversion_error("shard payload count disagrees with the geometry");
    // The index is encoded from the ranges and parsed back before it is appended.
    const auto index = zarr::encode_shard_index(entries);
    if (auto parsed = zarr::parse_shard_index(index, entries.size()); !parsed)
        return conversion_error("{}: shard index is invalid: {}", variable.id, parsed.error());
    // The index goes after all chunk data, as the report's indexLocation "end" states.
    KIV_TRY(shard.append(index));
    KIV_TRY(shard.close());

    // The shard's size on disk must equal the data plus the index.
    const std::uint64_t expected = data_bytes + index.size();
    std::error_code error;
    const auto on_disk = fs::file_size(shard_path, error);
    if (error) return system_failure(shard_path, error.value());
    if (on_disk != expected)
        return conversion_error("{}: shard is {} bytes, not {}", variable.id, on_disk, expected);
    return ArrayWritten{document_bytes + on_disk, entries.size(), std::move(document)};
}

// An absent grid number fails and names its key.
EncodeResult<double> grid_number(std::optional<double> value, std::string_view key) {
    if (!value) return conversion_error("metadata grid {} is not a number", key);
    return *value;
}

struct CoordinateWritten {
    std::string name;
    std::uint64_t bytes;
    json::Value document;
};

// The coordinate values, computed (and checked) before anything is written.
struct CoordinateValues {
    std::vector<std::int32_t> times;
    std::vector<double> latitudes;
    std::vector<double> longitudes;
    std::string run_time;
};

// Reads the document with the store's reader unless it has been read so already.
EncodeResult<void> check_document(const BundleDescription& description) {
    // A description the store reader already read is not parsed again.
    if (description.read_by_store_reader()) return {};
    auto bundle = zarr::parse_bundle_metadata(json::to_compact_json(description.document()));
    if (!bundle) return conversion_error("store metadata is invalid: {}", bundle.error());
    return {};
}

EncodeResult<CoordinateValues> coordinate_values(const BundleDescription& description,
                                                 std::uint64_t height, std::uint64_t width) {
    KIV_TRY(check_document(description));
    const DescribedGrid& grid = description.grid();
    // First latitude, latitude step, first longitude and longitude step, in that order.
    double numbers[4];
    const std::pair<std::optional<double>, std::string_view> fields[] = {
        {grid.first_latitude, "firstLatitude"},
        {grid.latitude_step, "latitudeStep"},
        {grid.first_longitude, "firstLongitude"},
        {grid.longitude_step, "longitudeStep"}};
    for (std::size_t i = 0; i < 4; ++i) {
        KIV_ASSIGN_OR_RETURN(numbers[i], grid_number(fields[i].first, fields[i].second));
    }
    const DescribedTime& time = description.time();
    // The frame offsets are copied into 64-bit integers for time_values.
    const std::vector<std::int64_t> offsets(time.frame_offsets.begin(), time.frame_offsets.end());
    KIV_ASSIGN_OR_RETURN(auto times, encode_result(zarr::time_values(time.unit_seconds, offsets)));
    // Latitudes have one value per row (height) and longitudes one per column (width).
    return CoordinateValues{std::move(times), zarr::axis_values(numbers[0], numbers[1], height),
                            zarr::axis_values(numbers[2], numbers[3], width), time.run_time};
}

EncodeResult<std::vector<CoordinateWritten>> write_coordinates(const CoordinateValues& values,
                                                               const fs::path& root) {
    const auto& [times, latitudes, longitudes, run_time_text] = values;
    std::vector<CoordinateWritten> written;
    for (auto coordinate : zarr::kCoordinates) {
        const std::string name(zarr::coordinate_name(coordinate));
        std::vector<std::uint8_t> chunk;
        std::uint64_t length = 0;
        // The switch covers the three coordinates, each with its values and their count.
        switch (coordinate) {
            case zarr::Coordinate::time:
                chunk = zarr::coordinate_chunk(times), length = times.size();
                break;
            case zarr::Coordinate::latitude:
                chunk = zarr::coordinate_chunk(latitudes), length = latitudes.size();
                break;
            case zarr::Coordinate::longitude:
                chunk = zarr::coordinate_chunk(longitudes), length = longitudes.size();
                break;
        }
        auto document = zarr::coordinate_document(coordinate, length, run_time_text);
        KIV_ASSIGN_OR_RETURN(
            const std::uint64_t document_bytes,
            write_document(root / zarr::array_document_path(name), dump_json(document)));
        KIV_ASSIGN_OR_RETURN(const std::uint64_t chunk_bytes,
                             write_file(root / zarr::coordinate_chunk_path(name), chunk));
        // The bytes counted are the document plus the coordinate's one chunk.
        written.push_back({name, document_bytes + chunk_bytes, std::move(document)});
    }
    return written;
}

}  // namespace

// Every document is written as pretty JSON, and the root's CRC is taken over this same text.
std::string dump_json(const json::Value& value) {
    return json::to_pretty_json(value);
}

// Parent folders are made, any existing file is truncated, and the byte count is returned.
EncodeResult<std::uint64_t> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return system_failure(parent, error.value());
    }
    format::FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return system_failure(path, errno);
    int error = write_all(file.get(), bytes);
    // A close error is reported only when the write succeeded, so the first error wins.
    if (const int closed = file.close(); error == 0) error = closed;
    if (error != 0) return system_failure(path, error);
    return bytes.size();
}

EncodeResult<std::vector<std::uint8_t>> compress_chunk(std::span<const std::uint8_t> chunk) {
    // Each chunk is compressed and then decompressed again to check it.
    KIV_ASSIGN_OR_RETURN(auto frame, zstd_compress(chunk, kStoreLevel));
    // A short result fails before any byte is compared, so only written bytes are read and
    // the buffer need not be zeroed.
    const auto decoded = std::make_unique_for_overwrite<std::uint8_t[]>(chunk.size());
    const auto length = zstd_decompress(frame, {decoded.get(), chunk.size()});
    if (!length) return conversion_error("store chunk does not decompress: {}", length.error());
    // The decoded length and every byte must match the chunk's codes.
    if (*length != chunk.size() || !std::equal(chunk.begin(), chunk.end(), decoded.get()))
        return conversion_error("store chunk does not decompress to its codes");
    return frame;
}

json::Value StoreReport::to_value() const {
    json::Value value = json::Value::object();
    value["path"] = path;
    value["byteLength"] = byte_length;
    value["crc32"] = format::crc32_text(crc32);
    value["delta"] = delta;
    // indexLocation, comparableChunks and identicalChunks are the same constant values in every
    // report.
    value["indexLocation"] = "end";
    json::Value sizes = json::Value::object();
    for (const auto& [name, bytes] : arrays) sizes[name] = bytes;
    value["arrays"] = std::move(sizes);
    value["chunkCount"] = chunk_count;
    value["comparableChunks"] = 0;
    value["identicalChunks"] = 0;
    return value;
}

EncodeResult<BundleDescription> describe_store(json::Value metadata,
                                               std::span<const StoreVariable> codes, CellSize tile,
                                               std::optional<CellSize> block) {
    // The document's own extents come first, then the codes against them, and
    // only then the store reader, so that a caller hears about its codes before
    // anything the reader would say about the document.
    KIV_ASSIGN_OR_RETURN(const Grid grid, read_grid(metadata));
    KIV_ASSIGN_OR_RETURN(const zarr::Geometry geometry, store_geometry(grid, tile, block));
    KIV_ASSIGN_OR_RETURN(const json::Value* variables, match_variables(metadata, codes));
    // Each variable's fill comes from its quantization.nodataCode and is checked with its planes.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto fill = byte_code(field(field(&(*variables)[i], "quantization"), "nodataCode"));
        KIV_TRY(check_variable(codes[i], fill, geometry));
    }
    // describe_document runs only after every code check above has passed.
    auto description = describe_document(std::move(metadata));
    if (!description) return conversion_error("store metadata is invalid: {}", description.error());
    return std::move(*description);
}

// Describes the document first, then writes with the same tile and block.
EncodeResult<StoreReport> write_store(const StoreCodes& codes, const fs::path& path, bool delta,
                                      std::optional<CellSize> block, CompressionPool& pool) {
    KIV_ASSIGN_OR_RETURN(const BundleDescription description,
                         describe_store(codes.metadata, codes.variables, codes.tile, block));
    return write_store(description, codes.variables, codes.tile, path, delta, block, pool);
}

EncodeResult<StoreReport> write_store(const BundleDescription& description,
                                      std::span<const StoreVariable> codes, CellSize tile,
                                      const OutputPath& path, bool delta,
                                      std::optional<CellSize> block, CompressionPool& pool) {
    // Everything that needs no disk is checked before the path is touched.
    KIV_ASSIGN_OR_RETURN(const Grid grid, described_grid(description));
    KIV_ASSIGN_OR_RETURN(const zarr::Geometry geometry, store_geometry(grid, tile, block));
    KIV_TRY(match_described(description.variables(), codes));
    // The fills follow the order of the codes, one for each variable.
    std::vector<std::uint8_t> fills;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        KIV_ASSIGN_OR_RETURN(
            fills.emplace_back(),
            check_variable(codes[i], description.variables()[i].nodata_code, geometry));
    }
    KIV_ASSIGN_OR_RETURN(const CoordinateValues coordinate_values_,
                         coordinate_values(description, grid.height, grid.width));
    // The store is written at path.written, while the report shows path.published.
    KIV_ASSIGN_OR_RETURN(const fs::path target, store_target(path.written));
    KIV_TRY(check_replaceable(target));
    // Abandoned scratch is cleared only after the target is known to be replaceable.
    clear_abandoned_scratch(target);

    // The store is written beside its place and swapped in whole at the end:
    // a failed write leaves the previous store as it was.
    KIV_ASSIGN_OR_RETURN(auto scratch_directory, sibling_directory(target));
    // From here on, every early return removes the scratch folder.
    Scratch scratch(std::move(scratch_directory.first), std::move(scratch_directory.second));
    const fs::path& root = scratch.path();

    StoreReport report;
    report.path = display_path(path.published);
    report.delta = delta;
    std::vector<zarr::NamedDocument> documents;
    // Variables are written one after another; the pool works only within each variable's time
    // chunks.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto& variable = codes[i];
        KIV_ASSIGN_OR_RETURN(ArrayWritten written,
                             write_variable(root, variable, description.variable_document(i),
                                            fills[i], geometry, delta, pool));
        report.arrays.emplace_back(variable.id, written.bytes);
        report.chunk_count += written.chunks;
        report.byte_length += written.bytes;
        documents.push_back({variable.id, std::move(written.document)});
    }
    KIV_ASSIGN_OR_RETURN(auto coordinates, write_coordinates(coordinate_values_, root));
    for (auto& coordinate : coordinates) {
        report.arrays.emplace_back(coordinate.name, coordinate.bytes);
        report.byte_length += coordinate.bytes;
        documents.push_back({std::move(coordinate.name), std::move(coordinate.document)});
    }

    // The root group document lists every array written: the variables and then the coordinates.
    const std::string root_text =
        dump_json(zarr::group_document(description.document(), documents));
    if (auto parsed = zarr::parse_group_metadata(root_text); !parsed)
        return conversion_error("group document is invalid: {}", parsed.error());
    KIV_ASSIGN_OR_RETURN(const std::uint64_t root_bytes,
                         write_document(root / zarr::kDocumentName, root_text));
    report.byte_length += root_bytes;
    // The CRC covers the root document text only, not the shards.
    report.crc32 =
        format::crc32({reinterpret_cast<const std::uint8_t*>(root_text.data()), root_text.size()});
    // The scratch folder is released only after a successful swap; a failed one removes it on
    // return.
    KIV_TRY(replace_store(root, target));
    scratch.release();
    return report;
}

}  // namespace kiv
