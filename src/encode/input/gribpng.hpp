
#pragma once

// PNG-packed GRIB2 fields (data representation template 5.41), decoded without
// GDAL. The native decoder replaces GDAL only once it has reproduced GDAL's
// values bit for bit: the process-wide PNG_MODE records which single-precision
// evaluation did (a fused multiply-add or a rounded multiply then add), or that
// neither did and GDAL must keep reading these fields.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "encode/errors.hpp"
#include "encode/input/grib2_latlon_grid.hpp"
#include "format/file_descriptor.hpp"

namespace kiv {

// One GRIB2 message's field as the native decoders need it: PNG-packed (5.41), or
// grid point data in simple, complex or CCSDS packing (5.0, 5.2, 5.3, 5.42), with or
// without a bitmap.
struct PngField {
    std::uint64_t data_offset = 0;  // file offset of the PNG stream (section 7 after its header)
    std::uint64_t data_length = 0;
    std::uint64_t columns = 0;       // Ni
    std::uint64_t rows = 0;          // Nj
    float reference = 0;             // R
    std::int32_t binary_scale = 0;   // E
    std::int32_t decimal_scale = 0;  // D
    std::uint8_t bits = 0;           // 8 or 16 when decodable
    std::uint16_t packing = 0;       // data representation template number
    std::uint8_t discipline = 0;     // section 0 octet 7
    std::uint8_t category = 0xFF;    // section 4 octet 10, when the section reaches it
    // The section 5 octets the grid point decoders read (octet 1 first), zero past its end.
    std::array<std::uint8_t, 49> representation{};
    std::uint64_t values = 0;  // packed values, section 5 octets 6-9
    // The bitmap's bits (section 6 after octet 6), when the field has its own bitmap.
    std::uint64_t bitmap_offset = 0;
    std::uint64_t bitmap_length = 0;
    // 0: rows stored north first; 1: south first, reversed on output; 2: not decodable here.
    std::uint8_t layout = 2;
    // Output column k holds stored column (k + split_column) mod columns: GDAL presents a
    // global grid whose longitudes run from 0 to 360 starting at the antimeridian, and the
    // native values must come in the order GDAL's do.
    std::uint64_t split_column = 0;

    bool decodable() const { return layout != 2; }
    bool png() const { return packing == 41; }
    // GDAL cannot read these: their values are ecCodes', never calibrated against GDAL.
    bool ccsds() const { return packing == 42; }
    bool has_bitmap() const { return bitmap_length != 0; }
};

// A whole GRIB2 file's bytes (or the open file) and one PngField per message, in file order, so
// message k holds band k + 1. GDAL takes the raster's longitudes from the first
// message's grid; so does split_column of every field as wide as that grid.
class GribPngFile {
  public:
    // The index of a file's bytes; nothing when the file is not a sequence of
    // single-field GRIB2 messages ending exactly at its end, or when none of its
    // fields can be decoded natively.
    static std::optional<GribPngFile> scan(std::vector<std::uint8_t> bytes);
    // The index of the file at `path` when its first bytes are "GRIB"; any read
    // failure means that the file has no index. Only the section headers are read;
    // unpack reads its field's data then.
    static std::optional<GribPngFile> read(const std::filesystem::path& path);

    const std::vector<PngField>& fields() const { return fields_; }
    // The raster GDAL would present for the first message's grid, when it is a
    // latitude/longitude grid (grib2_latlon_grid.hpp).
    const std::optional<grib2::LatLonRaster>& latlon_raster() const { return raster_; }
    // The field of 1-based `band`, or nullptr beyond the last message.
    const PngField* field(std::uint64_t band) const;

    // The field's values as f64, row-major, northernmost row first, columns in GDAL's
    // order (split_column). A PNG-packed field's values are R·10^-D + (2^E·10^-D)·sample,
    // with `fused` in one single-precision fused multiply-add, otherwise with the
    // product rounded first; it fails with "GRIB2 PNG field: {}" and the reason
    // (png.hpp). A grid point field's are those of grib2_grid_unpack.hpp, with `fused`
    // in its fused arithmetic, or of grib2_ccsds_unpack.hpp, whatever `fused` says; it
    // fails with "GRIB2 field: {}" and the reason. The grid is allocated as declared:
    // callers decode only fields that passed grib2::check_field_bounds.
    EncodeResult<std::vector<double>> unpack(const PngField& field, bool fused) const;
    // The same into `values`, resized to the field's cells, for a caller that reuses
    // one buffer band after band.
    EncodeResult<void> unpack(const PngField& field, bool fused, std::vector<double>& values) const;

  private:
    // The `length` bytes at `offset`: a view of the bytes in memory, or read from the
    // file into `scratch`; nothing when the file no longer holds them.
    std::optional<std::span<const std::uint8_t>> bytes_at(std::uint64_t offset,
                                                          std::uint64_t length,
                                                          std::vector<std::uint8_t>& scratch) const;
    EncodeResult<void> unpack_png(const PngField& field, bool fused,
                                  std::vector<double>& values) const;
    EncodeResult<void> unpack_grid(const PngField& field, bool fused,
                                   std::vector<double>& values) const;

    GribPngFile(std::vector<std::uint8_t> bytes, std::shared_ptr<const format::FileDescriptor> file,
                std::vector<PngField> fields, std::optional<grib2::LatLonRaster> raster)
        : bytes_(std::move(bytes)),
          file_(std::move(file)),
          fields_(std::move(fields)),
          raster_(raster) {}

    std::vector<std::uint8_t> bytes_;                     // the whole file, when scanned in memory
    std::shared_ptr<const format::FileDescriptor> file_;  // else the file, read field by field
    std::vector<PngField> fields_;
    std::optional<grib2::LatLonRaster> raster_;
};

// GDAL's reading of a temperature field in Kelvin as Celsius (its unit "[C]"): each
// value less 273.15 in double precision, except the points a bitmap leaves out. Only
// for grid point fields of meteorological temperatures (discipline 0, category 0)
// without substitute values (missing value management 0).
bool converts_like_gdal(const PngField& field);
void kelvin_to_celsius_like_gdal(const PngField& field, std::span<double> values);

// Equal lengths and every pair bit-identical: NaNs with equal payloads match, 0 and -0 do not.
bool same_bits(std::span<const double> a, std::span<const double> b);

// How the process reads the bands of one decoder.
enum class PngMode {
    undecided,  // calibrate on the next band
    fused,      // natively, fused multiply-add
    separate,   // natively, multiply and add rounded apart
    gdal,       // always through GDAL
};

// The decoders calibrated apart: GDAL evaluates PNG-packed fields and grid point
// packings with different expressions, so one agreeing says nothing of the other.
enum class Decoder { png, grid };

inline Decoder decoder_of(const PngField& field) {
    return field.png() ? Decoder::png : Decoder::grid;
}

// The process-wide mode of `decoder`, read under its mutex.
PngMode png_mode(Decoder decoder = Decoder::png);
// Stores `mode` under the mutex; the last call wins.
void settle(PngMode mode, Decoder decoder = Decoder::png);

// Settles the mode from one band read both ways: GDAL's values and the fused and
// separate unpacks of the same band, both of which succeeded (a field the native
// decoder refuses is an error of its band and calibrates nothing). Neither mode
// reproducing GDAL settles on gdal; exactly one reproducing it settles on that one;
// both reproducing it leave the mode undecided for the next band, except for grid
// point packings, whose two arithmetics cannot part where a PNG field's do (their
// scale is a power of two, exact in either): those settle on separate. Returns the
// outcome.
PngMode calibrate(std::span<const double> gdal_values, std::span<const double> fused,
                  std::span<const double> separate, Decoder decoder = Decoder::png);

}  // namespace kiv
