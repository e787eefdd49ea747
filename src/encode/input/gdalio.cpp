#include "encode/input/gdalio.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <dlfcn.h>
#include <gdal.h>
#include <hdf5.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "format/quoted.hpp"
#include "format/result.hpp"
#include "format/text.hpp"
#include "format/utf8.hpp"

namespace kiv {
namespace {

using format::trim;

// A wheel carries its own GDAL and PROJ with their data files in the package folder, beside
// the module this code is linked into; GDAL finds them there whatever the user's environment
// says. Without that folder (a build against the system's GDAL) GDAL keeps its own locations.
void use_packaged_data() {
    Dl_info module{};
    if (dladdr(reinterpret_cast<void*>(&use_packaged_data), &module) == 0 ||
        module.dli_fname == nullptr) {
        return;
    }
    const auto data = std::filesystem::path(module.dli_fname).parent_path() / "_data";
    std::error_code error;
    if (std::filesystem::is_directory(data / "gdal", error)) {
        CPLSetConfigOption("GDAL_DATA", (data / "gdal").c_str());
    }
    if (std::filesystem::is_directory(data / "proj", error)) {
        const std::string proj = (data / "proj").string();
        const char* const paths[] = {proj.c_str(), nullptr};
        OSRSetPROJSearchPaths(paths);
    }
}

void register_drivers() {
    static std::once_flag once;
    std::call_once(once, [] {
        use_packaged_data();
        GDALAllRegister();
    });
}

// GDAL reports failures through its error handler, which prints to standard
// error by default; the encoder reports them in its own messages instead. The
// handler stack is per thread, so this does not affect other threads. The last
// error is reset so that a message never comes from an earlier call.
class QuietErrors {
  public:
    QuietErrors() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
    ~QuietErrors() { CPLPopErrorHandler(); }
};

// The NetCDF library turns HDF5's printing of its error stack off only on the
// thread that opens its first file, and HDF5 keeps that switch per thread: on
// any other thread every failed probe for an optional attribute would print a
// page of diagnostics to standard error. Off on the calling thread too.
void quiet_hdf5_diagnostics() {
    thread_local bool quiet = false;
    if (!quiet) H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
}

std::string text_of(const char* text) {
    return text == nullptr ? std::string() : to_utf8(text);
}

// The file of a NETCDF:"file":variable connection string.
std::string_view netcdf_file(std::string_view connection) {
    connection.remove_prefix(std::string_view("NETCDF:").size());
    const bool quoted = connection.starts_with('"');
    const auto end = connection.rfind(quoted ? "\":" : ":");
    if (end == std::string_view::npos || end == 0) return connection;
    return quoted ? connection.substr(1, end - 1) : connection.substr(0, end);
}

// Opens a connection string through the netCDF driver alone. The driver names a
// variable the file lacks, but refuses a file it cannot read (damaged, cut short, no
// NetCDF at all) without a word, after which GDAL would blame the connection string
// as a missing file; GDAL's verdict on the file itself is then the reason.
GDALDatasetH open_netcdf(const std::string& connection, std::string& reason) {
    const char* const netcdf_driver[] = {"netCDF", nullptr};
    GDALDatasetH handle = GDALOpenEx(connection.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                     netcdf_driver, nullptr, nullptr);
    if (handle != nullptr) return handle;
    reason = last_error();
    if (!reason.empty()) return nullptr;
    const std::string file(netcdf_file(connection));
    if (GDALDatasetH other = GDALOpen(file.c_str(), GA_ReadOnly); other != nullptr) {
        GDALClose(other);
        reason = "GDAL reads the file, but not as NetCDF";
    } else {
        reason = last_error();
    }
    return nullptr;
}

// A file as its own bytes describe it. The GRIB driver would otherwise take its
// band list from a wgrib2 inventory ("NAME.idx") beside the file, which producers
// publish next to their files and which need not describe them: a foreign or
// partial one hides fields, or offers fields the file does not hold.
GDALDatasetH open_file(const std::string& name) {
    const char* const options[] = {"USE_IDX=NO", nullptr};
    return GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                      nullptr, options, nullptr);
}

}  // namespace

bool is_netcdf_name(std::string_view name) {
    return name.starts_with("NETCDF:");
}

std::string to_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto sequence = format::utf8_sequence(bytes);
        if (sequence.valid) {
            text.append(bytes.substr(0, sequence.length));
        } else {
            text.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(sequence.length);
    }
    return text;
}

std::string last_error() {
    return std::string(trim(text_of(CPLGetLastErrorMsg())));
}

MetadataMap string_list(const char* const* list) {
    MetadataMap map;
    if (list == nullptr) return map;
    for (; *list != nullptr; ++list) {
        std::string entry = to_utf8(*list);
        const auto equals = entry.find('=');
        if (equals == std::string::npos) continue;
        map.insert_or_assign(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return map;
}

json::Value metadata_object(const MetadataMap& map) {
    std::vector<const std::pair<const std::string, std::string>*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::ranges::sort(entries, {},
                      [](const auto* entry) -> const std::string& { return entry->first; });
    json::Value object = json::Value::object();
    for (const auto* entry : entries) object[entry->first] = entry->second;
    return object;
}

std::optional<std::string_view> BandInfo::item(std::string_view key) const {
    const auto found = metadata.find(key);
    if (found == metadata.end()) return std::nullopt;
    return std::string_view(found->second);
}

EncodeResult<Dataset> Dataset::open(const std::filesystem::path& name) {
    const std::string& native = name.native();
    const std::string text = to_utf8(native);
    if (native.find('\0') != std::string::npos) {
        return conversion_error("dataset name contains a NUL byte: {}", format::quoted(text));
    }
    register_drivers();
    const bool netcdf = is_netcdf_name(text);
    if (netcdf) quiet_hdf5_diagnostics();
    QuietErrors quiet;
    // The GRIB driver keeps every band it has decoded until the dataset closes (up to
    // 100 MB by default); each band is read here once, so one decoded band at a time is
    // enough. Thread-local, and a value the caller configured wins.
    const CPLConfigOptionSetter one_grib_band("GRIB_CACHEMAX", "0", true);
    std::string reason;
    GDALDatasetH handle = netcdf ? open_netcdf(text, reason) : open_file(text);
    if (handle == nullptr) {
        if (!netcdf) reason = last_error();
        return conversion_error("cannot open {}: {}", format::quoted(text), reason);
    }
    const int width = GDALGetRasterXSize(handle);
    const int height = GDALGetRasterYSize(handle);
    if (width <= 0 || height <= 0) {
        GDALClose(handle);
        return conversion_error("{} has an empty grid", format::quoted(text));
    }
    return Dataset(handle, static_cast<std::size_t>(width), static_cast<std::size_t>(height));
}

Dataset::Dataset(Dataset&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      width_(other.width_),
      height_(other.height_) {}

Dataset& Dataset::operator=(Dataset&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) GDALClose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        width_ = other.width_;
        height_ = other.height_;
    }
    return *this;
}

Dataset::~Dataset() {
    if (handle_ != nullptr) GDALClose(handle_);
}

EncodeResult<std::array<double, 6>> Dataset::geo_transform() const {
    QuietErrors quiet;
    std::array<double, 6> transform{};
    if (GDALGetGeoTransform(handle_, transform.data()) != CE_None) {
        return conversion_error("dataset has no geotransform: {}", last_error());
    }
    return transform;
}

std::string Dataset::projection_wkt() const {
    QuietErrors quiet;
    OGRSpatialReferenceH reference = GDALGetSpatialRef(handle_);
    if (reference == nullptr) return {};
    const char* const options[] = {"FORMAT=WKT2", "MULTILINE=YES", nullptr};
    char* wkt = nullptr;
    const OGRErr exported = OSRExportToWktEx(reference, &wkt, options);
    std::string text = exported == OGRERR_NONE ? text_of(wkt) : std::string();
    VSIFree(wkt);
    return text;
}

MetadataMap Dataset::metadata() const {
    return string_list(GDALGetMetadata(handle_, ""));
}

std::size_t Dataset::band_count() const {
    return static_cast<std::size_t>(std::max(GDALGetRasterCount(handle_), 0));
}

EncodeResult<BandInfo> Dataset::band_info(std::size_t index) const {
    // GDAL's own bounds check reports through its error handler; refuse first.
    if (index == 0 || index > band_count()) {
        return conversion_error("band {} does not exist", index);
    }
    GDALRasterBandH band = GDALGetRasterBand(handle_, static_cast<int>(index));
    if (band == nullptr) return conversion_error("band {} does not exist", index);
    BandInfo info;
    info.band = index;
    info.metadata = string_list(GDALGetMetadata(band, ""));
    info.description = text_of(GDALGetDescription(band));
    info.unit = text_of(GDALGetRasterUnitType(band));
    int has_scale = 0, has_offset = 0, has_nodata = 0;
    const double scale = GDALGetRasterScale(band, &has_scale);
    const double offset = GDALGetRasterOffset(band, &has_offset);
    const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
    if (has_scale) info.scale = scale;
    if (has_offset) info.offset = offset;
    if (has_nodata) info.nodata = nodata;
    return info;
}

EncodeResult<std::vector<BandInfo>> Dataset::bands() const {
    const int count = GDALGetRasterCount(handle_);
    std::vector<BandInfo> bands;
    bands.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int index = 1; index <= count; ++index) {
        KIV_ASSIGN_OR_RETURN(auto info, band_info(static_cast<std::size_t>(index)));
        bands.push_back(std::move(info));
    }
    return bands;
}

EncodeResult<std::vector<double>> Dataset::read_band_f64(std::size_t index) const {
    std::vector<double> values;
    KIV_TRY(read_band_f64(index, values));
    return values;
}

EncodeResult<void> Dataset::read_band_f64(std::size_t index, std::vector<double>& values) const {
    if (index == 0 || index > band_count()) {
        return conversion_error("band {} does not exist", index);
    }
    GDALRasterBandH band = GDALGetRasterBand(handle_, static_cast<int>(index));
    if (band == nullptr) return conversion_error("band {} does not exist", index);
    values.resize(width_ * height_);
    QuietErrors quiet;
    const int width = static_cast<int>(width_), height = static_cast<int>(height_);
    if (GDALRasterIO(band, GF_Read, 0, 0, width, height, values.data(), width, height, GDT_Float64,
                     0, 0) != CE_None) {
        return conversion_error("cannot read band {}: {}", index, last_error());
    }
    // The band's blocks would stay in GDAL's block cache until the dataset closes, a second
    // copy of the values; they are clean, so dropping them loses nothing.
    GDALFlushRasterCache(band);
    return {};
}

}  // namespace kiv
