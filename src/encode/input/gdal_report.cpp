/*
 * Builds the JSON description of one GDAL dataset. `gdal_info` takes NETCDF_LOCK only for a NetCDF
 * connection string; `report` then opens the dataset and writes its size, the geotransform and WKT
 * when present, the dataset metadata and one object per band. The dataset closes when `report`
 * returns, so the lock covers both the open and the close. `band_object` leaves out unit, scale,
 * offset and no-data whenever they hold the defaults BandInfo gives them.
 */
#include "encode/input/gdal_report.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

#include "encode/input/gdalio.hpp"
#include "format/result.hpp"

namespace kiv {
namespace {

// JSON has no NaN or infinity, so such a value is written as null.
json::Value number(double value) {
    if (!std::isfinite(value)) return json::Value(nullptr);
    return json::Value(value);
}

// One domain's metadata under the default domain's name, "".
json::Value domains(const MetadataMap& metadata) {
    json::Value object = json::Value::object();
    object[""] = metadata_object(metadata);
    return object;
}

json::Value band_object(const BandInfo& band) {
    json::Value object = json::Value::object();
    object["band"] = static_cast<std::uint64_t>(band.band);
    object["description"] = band.description;
    if (!band.unit.empty()) object["unit"] = band.unit;
    // Compared exactly with the default BandInfo keeps when GDAL reports none, so a reported scale
    // of exactly 1.0 is left out as well; the offset works the same way with 0.0.
    if (band.scale != 1.0) object["scale"] = number(band.scale);
    if (band.offset != 0.0) object["offset"] = number(band.offset);
    if (band.nodata) object["noDataValue"] = number(*band.nodata);
    object["metadata"] = domains(band.metadata);
    return object;
}

EncodeResult<json::Value> report(const std::filesystem::path& name) {
    // The dataset is a local, so it is closed on every return from here, with the report or with
    // an error.
    KIV_ASSIGN_OR_RETURN(const Dataset dataset, Dataset::open(name));
    json::Value info = json::Value::object();
    json::Value size = json::Value::array();
    size.push_back(static_cast<std::uint64_t>(dataset.width()));
    size.push_back(static_cast<std::uint64_t>(dataset.height()));
    info["size"] = std::move(size);
    // A dataset without georeferencing still reports; the key is left out.
    if (const auto transform = dataset.geo_transform()) {
        json::Value terms = json::Value::array();
        for (const double term : *transform) terms.push_back(number(term));
        info["geoTransform"] = std::move(terms);
    }
    if (std::string wkt = dataset.projection_wkt(); !wkt.empty()) {
        json::Value system = json::Value::object();
        system["wkt"] = std::move(wkt);
        info["coordinateSystem"] = std::move(system);
    }
    info["metadata"] = domains(dataset.metadata());
    // One failing band returns that error, and everything built so far is dropped.
    KIV_ASSIGN_OR_RETURN(const std::vector<BandInfo> bands, dataset.bands());
    json::Value objects = json::Value::array();
    for (const BandInfo& band : bands) objects.push_back(band_object(band));
    info["bands"] = std::move(objects);
    return info;
}

}  // namespace

EncodeResult<json::Value> gdal_info(const std::filesystem::path& name) {
    // The lock is deferred and taken only for NetCDF names, so datasets of other formats are
    // reported concurrently.
    std::unique_lock<std::mutex> lock(NETCDF_LOCK, std::defer_lock);
    if (is_netcdf_name(name.native())) lock.lock();
    // The dataset is closed inside `report`, before the lock is released.
    return report(name);
}

}  // namespace kiv
