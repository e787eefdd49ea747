#pragma once

// A raster file as a build reads it. GDAL opens it when it can; a GRIB2 file GDAL cannot
// open (its GRIB driver here reads no CCSDS packing) is read from its own headers and the
// native decoders alone: its raster is the one GDAL presents for the same grid in another
// packing, and its bands are its messages, in file order. A GRIB2 field a native decoder
// reads replaces GDAL's read of it once the decoder has reproduced GDAL (gribpng.hpp).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "encode/errors.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/gribpng.hpp"
#include "encode/model/reproject.hpp"

namespace kiv {

class RasterFile {
  public:
    // Indexes the GRIB2 messages of `path` (unless it is a NetCDF connection string) and
    // opens it through GDAL, with GDAL's errors (Dataset::open); but a file whose fields are
    // all CCSDS-packed and decode natively on one latitude/longitude grid is read without
    // GDAL, its values in their own units (a temperature in kelvin).
    static EncodeResult<RasterFile> open(const std::filesystem::path& path);
    // A dataset opened and kept elsewhere (a NetCDF series), read through GDAL alone.
    static RasterFile borrow(const Dataset& dataset) { return RasterFile(&dataset); }

    // GDAL's dataset, or nullptr when GDAL cannot open the file and everything comes from
    // its index.
    const Dataset* gdal() const { return owned_ ? &*owned_ : borrowed_; }
    std::size_t width() const;
    std::size_t height() const;
    std::size_t band_count() const;
    const GribPngFile* index() const { return index_ ? &*index_ : nullptr; }

    // The geotransform and size; GDAL's errors (Dataset::geo_transform) for its datasets.
    EncodeResult<RasterGeometry> geometry() const;
    // GDAL's WKT (Dataset::projection_wkt); empty, a geographic raster, without GDAL.
    std::string projection_wkt() const;
    // GDAL's description of band `band`; without GDAL, its number alone, unscaled.
    // "band {} does not exist" beyond the last band.
    EncodeResult<BandInfo> band_info(std::size_t band) const;

    // Whether a native decoder reads `band`: a PNG-packed or grid point field of the
    // raster's size that it can decode.
    bool natively_decodable(std::size_t band) const;

    // The values of `band` into `values`, row-major, north first, width × height. The
    // native decoder decodes every PNG-packed field it can read, whoever's values are kept:
    // GDAL reads a damaged one without an error, as a constant plane, so only the native
    // decoder can refuse it. A CCSDS field is always decoded natively (GDAL has nothing to
    // calibrate it against); other fields through GDAL or natively as their decoder's mode
    // says, the mode being settled on the first band it decodes. `info` is the band's
    // description, whose unit says whether GDAL converts the band to Celsius. Errors: those
    // of Dataset::read_band_f64 and GribPngFile::unpack.
    EncodeResult<void> read(std::size_t band, const BandInfo* info,
                            std::vector<double>& values) const;

  private:
    explicit RasterFile(const Dataset* borrowed) : borrowed_(borrowed) {}
    RasterFile(std::optional<Dataset> owned, std::optional<GribPngFile> index)
        : owned_(std::move(owned)), index_(std::move(index)) {}

    std::optional<Dataset> owned_;
    const Dataset* borrowed_ = nullptr;
    std::optional<GribPngFile> index_;
};

}  // namespace kiv
