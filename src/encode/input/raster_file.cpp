#include "encode/input/raster_file.hpp"

#include <algorithm>
#include <utility>

#include "format/result.hpp"

namespace kiv {
namespace {

// Whether the index alone can stand in for GDAL: every field is CCSDS-packed, the packing
// GDAL cannot read, and decodes natively on the first field's latitude/longitude grid. Any
// other file is GDAL's to open or refuse.
bool readable_without_gdal(const GribPngFile& index) {
    const auto& raster = index.latlon_raster();
    if (!raster || raster->raster.width == 0 || raster->raster.height == 0) return false;
    const auto& fields = index.fields();
    return std::ranges::all_of(fields, [&](const PngField& field) {
        return field.ccsds() && field.decodable() && field.columns == raster->raster.width &&
               field.rows == raster->raster.height;
    });
}

}  // namespace

EncodeResult<RasterFile> RasterFile::open(const std::filesystem::path& path) {
    std::optional<GribPngFile> index;
    if (!is_netcdf_name(path.native())) index = GribPngFile::read(path);
    // Not even tried on GDAL: its GRIB driver would refuse the file after printing its own
    // complaint to standard error, past any error handler.
    if (index && readable_without_gdal(*index)) return RasterFile(std::nullopt, std::move(index));
    KIV_ASSIGN_OR_RETURN(Dataset dataset, Dataset::open(path));
    return RasterFile(std::move(dataset), std::move(index));
}

std::size_t RasterFile::width() const {
    if (const Dataset* dataset = gdal()) return dataset->width();
    return static_cast<std::size_t>(index_->latlon_raster()->raster.width);
}

std::size_t RasterFile::height() const {
    if (const Dataset* dataset = gdal()) return dataset->height();
    return static_cast<std::size_t>(index_->latlon_raster()->raster.height);
}

std::size_t RasterFile::band_count() const {
    if (const Dataset* dataset = gdal()) return dataset->band_count();
    return index_->fields().size();
}

EncodeResult<RasterGeometry> RasterFile::geometry() const {
    const Dataset* dataset = gdal();
    if (dataset == nullptr) return index_->latlon_raster()->raster;
    KIV_ASSIGN_OR_RETURN(const auto transform, dataset->geo_transform());
    return RasterGeometry{transform, dataset->width(), dataset->height()};
}

std::string RasterFile::projection_wkt() const {
    const Dataset* dataset = gdal();
    return dataset == nullptr ? std::string() : dataset->projection_wkt();
}

EncodeResult<BandInfo> RasterFile::band_info(std::size_t band) const {
    if (const Dataset* dataset = gdal()) return dataset->band_info(band);
    if (band == 0 || band > band_count()) return conversion_error("band {} does not exist", band);
    BandInfo info;
    info.band = band;
    return info;
}

bool RasterFile::natively_decodable(std::size_t band) const {
    const PngField* field = index_ ? index_->field(band) : nullptr;
    return field != nullptr && field->decodable() && field->columns == width() &&
           field->rows == height();
}

EncodeResult<void> RasterFile::read(std::size_t band, const BandInfo* info,
                                    std::vector<double>& values) const {
    const Dataset* dataset = gdal();
    if (!natively_decodable(band)) {
        if (dataset == nullptr) return conversion_error("band {} does not exist", band);
        return dataset->read_band_f64(band, values);
    }
    const PngField* field = index_->field(band);
    const Decoder decoder = decoder_of(*field);
    // GDAL cannot read CCSDS packing at all: there is nothing to calibrate against. A file
    // GDAL cannot open holds no other packing.
    if (field->ccsds()) return index_->unpack(*field, false, values);
    // GDAL has already converted these values to Celsius; the native ones are Kelvin,
    // converted here as GDAL converts them where that is known to hold.
    const bool celsius = info != nullptr && info->item("GRIB_UNIT") == std::string_view("[C]");
    const bool native_celsius = celsius && converts_like_gdal(*field);
    const auto native = [&](bool fused, std::vector<double>& out) -> EncodeResult<void> {
        KIV_TRY(index_->unpack(*field, fused, out));
        if (native_celsius) kelvin_to_celsius_like_gdal(*field, out);
        return {};
    };
    const bool gdal_only = celsius && !native_celsius;
    const PngMode mode = png_mode(decoder);
    if (!gdal_only && (mode == PngMode::fused || mode == PngMode::separate))
        return native(mode == PngMode::fused, values);
    if (gdal_only || mode == PngMode::gdal) {
        if (field->png()) KIV_TRY(index_->unpack(*field, true, values));
        return dataset->read_band_f64(band, values);
    }
    std::vector<double> fused, separate;
    KIV_TRY(native(true, fused));
    KIV_TRY(native(false, separate));
    KIV_TRY(dataset->read_band_f64(band, values));
    calibrate(values, fused, separate, decoder);
    return {};
}

}  // namespace kiv
