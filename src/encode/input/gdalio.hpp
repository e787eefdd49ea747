#pragma once

// The one owning layer over GDAL's C API. Every raster the encoder reads is
// opened here; GDAL's null pointers and error codes become conversion errors
// with fixed messages, and everything handed out is copied out of GDAL so that
// it outlives the dataset. No other code calls GDAL.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encode/errors.hpp"
#include "format/json.hpp"

namespace kiv {

// Serialises every use of a dataset whose connection string begins with "NETCDF:":
// the NetCDF library under GDAL's driver is not safe for concurrent use.
inline std::mutex NETCDF_LOCK;

// Whether `name` is a NetCDF connection string, whose use must hold NETCDF_LOCK
// (the first seven bytes are "NETCDF:", case-sensitive).
bool is_netcdf_name(std::string_view name);

// Hashes std::string and std::string_view alike, so lookups by a view allocate nothing.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// Metadata of one domain, KEY=VALUE entries split at the first "=".
using MetadataMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// One band's description, copied out of GDAL.
struct BandInfo {
    std::optional<double> nodata;  // present only when GDAL reports one
    std::string description;       // UTF-8, invalid sequences replaced by U+FFFD
    std::string unit;              // same; empty when the band has none
    MetadataMap metadata;          // default domain
    std::size_t band = 0;          // 1-based
    double scale = 1.0;            // 1.0 when GDAL reports none
    double offset = 0.0;           // 0.0 when GDAL reports none

    // The value stored under exactly `key`, or nothing.
    std::optional<std::string_view> item(std::string_view key) const;
};

// An open dataset, owned exclusively; destruction closes it exactly once. One
// thread uses a dataset at a time; different datasets may be used at once.
class Dataset {
  public:
    // Registers GDAL's drivers on the process's first open, then opens `name`
    // (a path or connection string, made UTF-8) read-only; a NetCDF connection
    // string through the netCDF driver alone. Errors, the name quoted: "dataset name
    // contains a NUL byte: {}", "cannot open {}: {}" with GDAL's reason (for a
    // connection string whose file the driver refuses, GDAL's verdict on the file),
    // "{} has an empty grid" (the handle is closed first).
    static EncodeResult<Dataset> open(const std::filesystem::path& name);

    Dataset(Dataset&& other) noexcept;
    Dataset& operator=(Dataset&& other) noexcept;
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
    ~Dataset();

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    // GDAL's count of bands.
    std::size_t band_count() const;

    // Origin x, pixel width, row rotation, origin y, column rotation, pixel height;
    // or "dataset has no geotransform: {}" with GDAL's last error.
    EncodeResult<std::array<double, 6>> geo_transform() const;
    // The spatial reference as multi-line WKT2; empty when there is none or the
    // export fails.
    std::string projection_wkt() const;
    // The dataset's default-domain metadata.
    MetadataMap metadata() const;
    // Band `index` (1-based), or "band {} does not exist".
    EncodeResult<BandInfo> band_info(std::size_t index) const;
    // Every band in order; the first failing band ends the walk.
    EncodeResult<std::vector<BandInfo>> bands() const;
    // The stored values of band `index`, row-major, width × height; scale, offset
    // and no-data are not applied. Errors: "band {} does not exist", "cannot read
    // band {}: {}" with GDAL's last error.
    EncodeResult<std::vector<double>> read_band_f64(std::size_t index) const;
    // The same into `values`, resized to width × height: a caller reading band after
    // band reuses one buffer instead of zeroing and faulting in a new one each time.
    EncodeResult<void> read_band_f64(std::size_t index, std::vector<double>& values) const;

  private:
    Dataset(void* handle, std::size_t width, std::size_t height)
        : handle_(handle), width_(width), height_(height) {}

    void* handle_;  // GDALDatasetH, never null while the value lives
    std::size_t width_;
    std::size_t height_;
};

// GDAL's last error message on this thread, made UTF-8 and trimmed.
std::string last_error();

// Parses a null-terminated GDAL string list of KEY=VALUE entries: split at the first
// "=", entries without one skipped, a repeated key keeps its later value. A null
// list is empty.
MetadataMap string_list(const char* const* list);

// The map as a JSON object of strings, keys in byte order.
json::Value metadata_object(const MetadataMap& map);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_utf8(std::string_view bytes);

}  // namespace kiv
