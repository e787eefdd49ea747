#pragma once

// PNG-packed GRIB2 fields (data representation template 5.41), decoded without
// GDAL. The native decoder replaces GDAL only once it has reproduced GDAL's
// values bit for bit: the process-wide PNG_MODE records which single-precision
// evaluation did (a fused multiply-add or a rounded multiply then add), or that
// neither did and GDAL must keep reading these fields.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "encode/errors.hpp"
#include "format/file_descriptor.hpp"

namespace kiv {

// One GRIB2 message's field as the PNG decoder needs it.
struct PngField {
    std::uint64_t data_offset = 0;  // file offset of the PNG stream (section 7 after its header)
    std::uint64_t data_length = 0;
    std::uint64_t columns = 0;       // Ni
    std::uint64_t rows = 0;          // Nj
    float reference = 0;             // R
    std::int32_t binary_scale = 0;   // E
    std::int32_t decimal_scale = 0;  // D
    std::uint8_t bits = 0;           // 8 or 16 when decodable
    // 0: rows stored north first; 1: south first, reversed on output; 2: not decodable here.
    std::uint8_t layout = 2;
    // Output column k holds stored column (k + split_column) mod columns: GDAL presents a
    // global grid whose longitudes run from 0 to 360 starting at the antimeridian, and the
    // native values must come in the order GDAL's do.
    std::uint64_t split_column = 0;

    bool decodable() const { return layout != 2; }
};

// A whole GRIB2 file's bytes and one PngField per message, in file order, so
// message k holds band k + 1. GDAL takes the raster's longitudes from the first
// message's grid; so does split_column of every field as wide as that grid.
class GribPngFile {
  public:
    // The index of a file's bytes; nothing when the file is not a sequence of
    // single-field GRIB2 messages ending exactly at its end, or when none of its
    // fields is a decodable PNG-packed field.
    static std::optional<GribPngFile> scan(std::vector<std::uint8_t> bytes);
    // The index of the file at `path` when its first bytes are "GRIB"; any read
    // failure means that the file has no index. Only the section headers are read;
    // unpack reads its field's data then.
    static std::optional<GribPngFile> read(const std::filesystem::path& path);

    const std::vector<PngField>& fields() const { return fields_; }
    // The field of 1-based `band`, or nullptr beyond the last message.
    const PngField* field(std::uint64_t band) const;

    // The field's values as f64, row-major, northernmost row first, columns in GDAL's
    // order (split_column); with `fused`,
    // each is R·10^-D + (2^E·10^-D)·sample in one single-precision fused multiply-add,
    // otherwise with the product rounded first. Fails with "GRIB2 PNG field: {}"
    // and the reason (png.hpp).
    EncodeResult<std::vector<double>> unpack(const PngField& field, bool fused) const;
    // The same into `values`, resized to the field's cells, for a caller that reuses
    // one buffer band after band.
    EncodeResult<void> unpack(const PngField& field, bool fused, std::vector<double>& values) const;

  private:
    GribPngFile(std::vector<std::uint8_t> bytes, std::shared_ptr<const format::FileDescriptor> file,
                std::vector<PngField> fields)
        : bytes_(std::move(bytes)), file_(std::move(file)), fields_(std::move(fields)) {}

    std::vector<std::uint8_t> bytes_;                     // the whole file, when scanned in memory
    std::shared_ptr<const format::FileDescriptor> file_;  // else the file, read field by field
    std::vector<PngField> fields_;
};

// Equal lengths and every pair bit-identical: NaNs with equal payloads match, 0 and -0 do not.
bool same_bits(std::span<const double> a, std::span<const double> b);

// How the process reads PNG-packed bands.
enum class PngMode {
    undecided,  // calibrate on the next PNG-packed band
    fused,      // natively, fused multiply-add
    separate,   // natively, multiply and add rounded apart
    gdal,       // always through GDAL
};

// The process-wide mode, read under its mutex.
PngMode png_mode();
// Stores `mode` under the mutex; the last call wins.
void settle(PngMode mode);

// Settles the mode from one band read both ways: GDAL's values and the fused and
// separate unpacks of the same band, both of which succeeded (a field the native
// decoder refuses is an error of its band and calibrates nothing). Neither mode
// reproducing GDAL settles on gdal; exactly one reproducing it settles on that one;
// both reproducing it leave the mode undecided for the next band. Returns the outcome.
PngMode calibrate(std::span<const double> gdal_values, std::span<const double> fused,
                  std::span<const double> separate);

}  // namespace kiv
