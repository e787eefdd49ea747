/*
 * Builds every file of a bundle-profile Zarr store in memory and reads a store directory back for
 * checking. assemble_store takes a StoreSpec and either generated or supplied metadata. For each
 * variable it writes an array document and one shard, made by shard_of with optional delta coding,
 * zstd compression and a trailing index. It then adds the time, latitude and longitude coordinate
 * arrays and finally the root group document, which consolidates every array document. read_store
 * reverses this through the validating parsers: root group, each array document with its shape and
 * consolidated entry, shard decoding into Planes, then the coordinate documents and values.
 */
#include "support/zarr_store.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>

#include "format/json_parse.hpp"
#include "format/whole_file.hpp"
#include "support/metadata_document.hpp"
#include "zarr/array.hpp"
#include "zarr/chunk.hpp"
#include "zarr/coordinates.hpp"
#include "zarr/delta.hpp"
#include "zarr/documents.hpp"
#include "zarr/group.hpp"
#include "zarr/json_fields.hpp"
#include "zarr/paths.hpp"
#include "zarr/shard.hpp"

namespace kiv::testing {
namespace {

using zarr::fail;

// Compresses at level 15 with zstd's content checksum on. The buffer is sized with
// ZSTD_compressBound so one call always has room. On a compression error the result is an empty
// vector rather than a failure.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> chunk) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 15);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::vector<std::uint8_t> out(ZSTD_compressBound(chunk.size()));
    const std::size_t size =
        ZSTD_compress2(context, out.data(), out.size(), chunk.data(), chunk.size());
    ZSTD_freeCCtx(context);
    out.resize(ZSTD_isError(size) ? 0 : size);
    return out;
}

// Cuts every chunk of the shard in chunk_position order and compresses them back to back. Each
// index entry records the frame's offset within the shard, measured before the index is appended,
// and its length. The index goes last, which is where a reader with index_at_end expects it.
std::vector<std::uint8_t> shard_of(const StoreSpec& spec, const StoreVariableSpec& variable,
                                   bool delta) {
    std::vector<std::span<const std::uint8_t>> planes(variable.planes.begin(),
                                                      variable.planes.end());
    const zarr::Geometry& g = spec.geometry;
    std::vector<std::uint8_t> shard;
    std::vector<zarr::IndexEntry> entries;
    for (std::uint64_t index = 0; index < g.chunks_per_shard(); ++index) {
        std::vector<std::uint8_t> chunk =
            zarr::cut_chunk(g, planes, g.chunk_position(index), spec.nodata);
        // Delta coding runs before compression with the chunk's plane length as stride;
        // read_variable undoes it after decompressing, in the reverse order.
        if (delta) zarr::delta_encode(chunk, g.chunk_plane_length());
        const std::vector<std::uint8_t> frame = compress(chunk);
        // The offset is taken as shard.size() before the frame is inserted, so it points at the
        // frame's first byte.
        entries.push_back(zarr::ChunkRange{shard.size(), frame.size()});
        shard.insert(shard.end(), frame.begin(), frame.end());
    }
    const std::vector<std::uint8_t> index = zarr::encode_shard_index(entries);
    shard.insert(shard.end(), index.begin(), index.end());
    return shard;
}

std::string pretty(const json::Value& value) {
    return json::to_pretty_json(value);
}

// Turns a failed whole-file read into a Result failure naming the path.
zarr::Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    auto bytes = decode::read_whole_file(path);
    if (!bytes) return fail("cannot read {}", path.string());
    return std::move(*bytes);
}

zarr::Result<std::string> read_text(const std::filesystem::path& path) {
    KIV_ASSIGN_OR_RETURN(const auto bytes, read_file(path));
    return text_of(bytes);
}

// The consolidated entry of `name` must equal its own document.
zarr::Result<void> check_consolidated(const json::Value& root, const std::string& name,
                                      const std::string& text) {
    // Text that does not parse becomes a default json::Value. The comparison is between parsed
    // values, so key spacing and indentation in the two texts do not matter.
    const json::Value own = json::parse(text).value_or(json::Value());
    const json::Value* metadata = root.find("consolidated_metadata");
    if (metadata == nullptr || !metadata->contains("metadata"))
        return fail("root lacks consolidated metadata");
    const json::Value& arrays = (*metadata)["metadata"];
    if (!arrays.contains(name) || arrays[name] != own)
        return fail("consolidated metadata of {} differs", name);
    return {};
}

// Decodes every shard of one variable into per-frame planes. The planes start filled with the
// array's fill code, so a chunk absent from the index leaves fill in its cells. Within a shard,
// chunk i belongs to time chunk i / chunks_per_time_chunk and tile (i % chunks_per_time_chunk) /
// chunk_columns, i % chunk_columns. With 9 chunks per time chunk, 3 columns and 3 time chunks per
// shard, i = 13 in shard 0 is time chunk 1, row 1, column 1.
zarr::Result<Planes> read_variable(const std::filesystem::path& root, const std::string& id,
                                   const zarr::ZarrArray& a) {
    Planes planes(a.frames, std::vector<std::uint8_t>(std::size_t{a.width} * a.height, a.fill));
    const std::size_t chunk_plane = std::size_t{a.chunk_height} * a.chunk_width;
    const std::size_t chunk_length = chunk_plane * a.time_chunk;
    const std::size_t index_size = zarr::shard_index_size(a.chunks_per_shard);
    for (std::uint32_t s = 0; s < a.time_shards; ++s) {
        // Only spatial shard 0/0 is read for each time shard s, so one shard has to cover the
        // whole grid.
        KIV_ASSIGN_OR_RETURN(const auto shard, read_file(root / fmt::format("{}/c/{}/0/0", id, s)));
        if (shard.size() < index_size) return fail("{}: shard {} is shorter than its index", id, s);
        const std::span<const std::uint8_t> bytes(shard);
        // With the index at the end, the data is everything before the last index_size bytes. With
        // it at the start, the data follows the index.
        const std::size_t index_at = a.index_at_end ? bytes.size() - index_size : 0;
        const std::size_t data_begin = a.index_at_end ? 0 : index_size;
        const std::size_t data_end = a.index_at_end ? index_at : bytes.size();
        const auto entries =
            zarr::parse_shard_index(bytes.subspan(index_at, index_size), a.chunks_per_shard);
        if (!entries) return fail("{}: {}", id, entries.error());
        for (std::uint32_t i = 0; i < a.chunks_per_shard; ++i) {
            const std::uint64_t t_chunk =
                std::uint64_t{s} * (a.shard_frames / a.time_chunk) + i / a.chunks_per_time_chunk;
            const std::uint32_t row = i % a.chunks_per_time_chunk / a.chunk_columns;
            const std::uint32_t column = i % a.chunk_columns;
            std::vector<std::uint8_t> chunk(chunk_length, a.fill);
            // An empty index entry leaves the chunk at the fill code.
            if (const auto& entry = (*entries)[i]) {
                // The length is compared against data_end - offset, after offset is known not to
                // exceed data_end, so offset + length is never formed and cannot wrap.
                if (entry->offset < data_begin || entry->offset > data_end ||
                    entry->length > data_end - entry->offset)
                    return fail("{}: chunk {} lies outside the shard's data", id, i);
                const std::size_t size = ZSTD_decompress(
                    chunk.data(), chunk.size(), bytes.data() + entry->offset, entry->length);
                if (ZSTD_isError(size))
                    return fail("{}: chunk {} does not decompress: {}", id, i,
                                ZSTD_getErrorName(size));
                // A frame that decompresses to fewer bytes than a full chunk is refused; otherwise
                // its tail would silently keep the fill code.
                if (size != chunk_length)
                    return fail("{}: chunk {} is {} bytes, not {}", id, i, size, chunk_length);
                if (a.delta) zarr::delta_decode(chunk, chunk_plane);
            }
            // Chunks hanging past the array's edge are clipped by the breaks. With 721 rows and
            // 256-row tiles, the third tile row covers grid rows 512 to 767, and only 512 to 720
            // are copied. Frames past the last frame are dropped the same way.
            for (std::uint32_t j = 0; j < a.time_chunk; ++j) {
                const std::uint64_t frame = t_chunk * a.time_chunk + j;
                if (frame >= a.frames) break;
                for (std::uint32_t y = 0; y < a.chunk_height; ++y) {
                    const std::uint64_t grid_row = std::uint64_t{row} * a.chunk_height + y;
                    if (grid_row >= a.height) break;
                    for (std::uint32_t x = 0; x < a.chunk_width; ++x) {
                        const std::uint64_t grid_column = std::uint64_t{column} * a.chunk_width + x;
                        if (grid_column >= a.width) break;
                        // Inside a chunk the bytes run frame by frame, then row by row, then
                        // column by column.
                        planes[frame][grid_row * a.width + grid_column] =
                            chunk[(std::size_t{j} * a.chunk_height + y) * a.chunk_width + x];
                    }
                }
            }
        }
    }
    return planes;
}

// Checks one coordinate array in three steps. Its document text must equal the pretty-printed
// expected document byte for byte. Its root consolidated entry must match that text. Its chunk
// bytes must equal the encoding of the expected values.
template <typename T>
zarr::Result<void> check_coordinate(const std::filesystem::path& root, zarr::Coordinate coordinate,
                                    const std::vector<T>& expected,
                                    const json::Value& root_document, std::string_view run_time) {
    const std::string name(zarr::coordinate_name(coordinate));
    KIV_ASSIGN_OR_RETURN(const auto text, read_text(root / zarr::array_document_path(name)));
    if (text != pretty(zarr::coordinate_document(coordinate, expected.size(), run_time)))
        return fail("{} document differs from the layout", name);
    KIV_TRY(check_consolidated(root_document, name, text));
    KIV_ASSIGN_OR_RETURN(const auto chunk, read_file(root / zarr::coordinate_chunk_path(name)));
    if (chunk != zarr::coordinate_chunk(std::span<const T>(expected)))
        return fail("{} values differ", name);
    return {};
}

}  // namespace

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}
std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Variable i gets numericId i + 1, parameter number i and the spec's nodata code; every other
// variable field keeps its default. The axis is hourly with offsets 0 to frames - 1.
json::Value store_metadata(const StoreSpec& spec) {
    DocumentFields fields;
    fields.run_time = spec.run_time;
    fields.frame_offsets.resize(spec.frames);
    for (std::uint32_t t = 0; t < spec.frames; ++t)
        fields.frame_offsets[t] = static_cast<std::uint16_t>(t);
    // Longitude wraps only at width 1440, where 1440 steps of 0.25 degrees span 360 degrees.
    fields.grid = {spec.width, spec.height, -180.0, 90.0, 0.25, -0.25, spec.width == 1440};
    for (std::size_t i = 0; i < spec.variables.size(); ++i) {
        fields.variables.push_back({.numeric_id = i + 1,
                                    .id = spec.variables[i].id,
                                    .label = "Field " + spec.variables[i].id,
                                    .parameter_number = i,
                                    .nodata_code = spec.nodata});
    }
    return build_document(fields);
}

// Even-indexed variables are marked previous. The pattern is taken modulo 200, so codes stay in
// 0..199 and never equal the default nodata code 255. For variable 0 at frame 0, cells 0 and 1 of
// the first row hold 0 and 7. The i / width * 3 term shifts each row so rows differ.
StoreSpec pattern_store(std::uint32_t width, std::uint32_t height, std::uint32_t frames,
                        const std::vector<std::string>& ids, const zarr::Geometry& geometry) {
    StoreSpec spec;
    spec.width = width;
    spec.height = height;
    spec.frames = frames;
    spec.geometry = geometry;
    for (std::size_t v = 0; v < ids.size(); ++v) {
        StoreVariableSpec variable{ids[v], {}, v % 2 == 0};
        for (std::uint32_t t = 0; t < frames; ++t) {
            std::vector<std::uint8_t> plane(std::size_t{width} * height);
            for (std::size_t i = 0; i < plane.size(); ++i)
                plane[i] =
                    static_cast<std::uint8_t>((i * 7 + t * 13 + v * 31 + i / width * 3) % 200);
            variable.planes.push_back(std::move(plane));
        }
        spec.variables.push_back(std::move(variable));
    }
    return spec;
}

// A supplied metadata document is used as given. It must list at least as many variables as the
// spec, because variable i reads metadata["variables"][i]. Time values are always offsets 0 to
// frames - 1 at 3600 seconds, whatever the metadata's time block says. Latitudes and longitudes
// use the metadata grid and fall back to the reference grid for missing or non-numeric keys. The
// root group document is built last, from the same documents already written, so its consolidated
// entries match the files.
StoreFiles assemble_store(const StoreSpec& spec, const json::Value& metadata_override) {
    const json::Value metadata =
        metadata_override.is_null() ? store_metadata(spec) : metadata_override;
    StoreFiles files;
    std::vector<zarr::NamedDocument> arrays;
    for (std::size_t i = 0; i < spec.variables.size(); ++i) {
        const StoreVariableSpec& variable = spec.variables[i];
        // Delta coding needs both the store-wide flag and a previous variable; other variables are
        // written raw even when spec.delta is set.
        const bool delta = spec.delta && variable.previous;
        json::Value document = zarr::array_document(spec.geometry, metadata["variables"][i],
                                                    variable.previous ? "previous" : "raw", delta);
        files[zarr::array_document_path(variable.id)] = bytes_of(pretty(document));
        files[zarr::shard_path(variable.id)] = shard_of(spec, variable, delta);
        arrays.push_back({variable.id, std::move(document)});
    }
    std::vector<std::int64_t> offsets(spec.frames);
    for (std::uint32_t t = 0; t < spec.frames; ++t) offsets[t] = t;
    // value() throws if the offsets cannot be turned into time values, so a bad spec fails the
    // test loudly.
    const std::vector<std::int32_t> times = zarr::time_values(3600, offsets).value();
    const json::Value& grid = metadata["grid"];
    const auto number = [&grid](std::string_view key, double fallback) {
        const json::Value* value = grid.find(key);
        return value != nullptr && value->is_number() ? value->as_double() : fallback;
    };
    const std::vector<double> latitudes = zarr::axis_values(
        number("firstLatitude", 90.0), number("latitudeStep", -0.25), spec.height);
    const std::vector<double> longitudes = zarr::axis_values(
        number("firstLongitude", -180.0), number("longitudeStep", 0.25), spec.width);
    const std::string run_time = metadata["runTime"].as_string();
    for (const zarr::Coordinate c : zarr::kCoordinates) {
        const std::string name(zarr::coordinate_name(c));
        // Each coordinate's length is the count of its own values: frames for time, height for
        // latitude, width for longitude.
        const std::size_t length = c == zarr::Coordinate::time       ? times.size()
                                   : c == zarr::Coordinate::latitude ? latitudes.size()
                                                                     : longitudes.size();
        json::Value document = zarr::coordinate_document(c, length, run_time);
        files[zarr::array_document_path(name)] = bytes_of(pretty(document));
        files[zarr::coordinate_chunk_path(name)] =
            c == zarr::Coordinate::time
                ? zarr::coordinate_chunk(std::span<const std::int32_t>(times))
            : c == zarr::Coordinate::latitude
                ? zarr::coordinate_chunk(std::span<const double>(latitudes))
                : zarr::coordinate_chunk(std::span<const double>(longitudes));
        arrays.push_back({name, std::move(document)});
    }
    files[std::string(zarr::kDocumentName)] =
        bytes_of(pretty(zarr::group_document(metadata, arrays)));
    return files;
}

// Each file's parent directories are created first, because keys such as shard paths contain
// subdirectories. Existing files are truncated.
void write_store_files(const StoreFiles& files, const std::filesystem::path& root) {
    for (const auto& [relative, bytes] : files) {
        const std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
}

// Checks run in a fixed order: the root group, then for each variable its document, shape,
// consolidated entry and shards, then time, latitude and longitude. The first failure is returned
// with its message. Time values come from the metadata's own unit and offsets; a missing run time
// is passed on as an empty string.
zarr::Result<StoreContent> read_store(const std::filesystem::path& root) {
    KIV_ASSIGN_OR_RETURN(const auto root_text, read_text(root / zarr::kDocumentName));
    const auto group = zarr::parse_group_metadata(root_text);
    if (!group) return fail("root: {}", group.error());
    const json::Value root_document = json::parse(root_text).value_or(json::Value());
    const zarr::BundleMetadata& metadata = group->metadata;

    StoreContent content;
    content.metadata = group->text;
    for (const zarr::VariableMetadata& variable : metadata.variables) {
        KIV_ASSIGN_OR_RETURN(const auto text,
                             read_text(root / zarr::array_document_path(variable.id)));
        const auto array = zarr::parse_array_metadata(text);
        if (!array) return fail("{}: {}", variable.id, array.error());
        // The array's frames, height and width have to agree with the group metadata before any
        // shard is read.
        if (array->frames != metadata.frame_offsets.size() || array->height != metadata.height ||
            array->width != metadata.width)
            return fail("{}: array shape disagrees with the metadata", variable.id);
        KIV_TRY(check_consolidated(root_document, variable.id, text));
        KIV_ASSIGN_OR_RETURN(auto planes, read_variable(root, variable.id, *array));
        content.ids.push_back(variable.id);
        content.codes.push_back(std::move(planes));
    }

    std::vector<std::int64_t> offsets(metadata.frame_offsets.begin(), metadata.frame_offsets.end());
    KIV_ASSIGN_OR_RETURN(const auto times, zarr::time_values(metadata.unit_seconds, offsets));
    const std::string run_time = metadata.run_time.value_or("");
    KIV_TRY(check_coordinate(root, zarr::Coordinate::time, times, root_document, run_time));
    KIV_TRY(check_coordinate(
        root, zarr::Coordinate::latitude,
        zarr::axis_values(metadata.first_latitude, metadata.latitude_step, metadata.height),
        root_document, run_time));
    KIV_TRY(check_coordinate(
        root, zarr::Coordinate::longitude,
        zarr::axis_values(metadata.first_longitude, metadata.longitude_step, metadata.width),
        root_document, run_time));
    return content;
}

// mkdtemp replaces the XXXXXX in the buffer in place, so the buffer holds the created path
// afterwards. A constructor cannot return an error, so failure aborts the process.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload of remove_all is used so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kiv::testing
