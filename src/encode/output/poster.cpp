/*
 * Turns a plane of byte codes into a compressed half-resolution poster. It keeps every other row
 * and column, replaces each row with its wrapping difference from the row above, and compresses
 * the result with zlib deflate. It returns the poster bytes with a grid whose steps are doubled.
 * The second overload derives a whole-globe grid from the plane's size and delegates to the first.
 */
#include "encode/output/poster.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kiv {

namespace {

// Rounds up, so the last odd row or column is kept. For example, 5 gives 3 (indices 0, 2, 4), 4
// gives 2, and 0 gives 0.
constexpr std::uint64_t half(std::uint64_t extent) {
    return extent / 2 + extent % 2;
}

// Rows and columns 0, 2, 4, ... of the plane.
std::vector<std::uint8_t> reduce(std::span<const std::uint8_t> codes, std::uint64_t width,
                                 std::uint64_t poster_width, std::uint64_t poster_height) {
    std::vector<std::uint8_t> reduced(poster_width * poster_height);
    auto out = reduced.begin();
    for (std::uint64_t r = 0; r < poster_height; ++r) {
        // Poster row r is source row 2r. With width 5, poster row 1 starts at code 10.
        const std::uint8_t* row = codes.data() + 2 * r * width;
        for (std::uint64_t c = 0; c < poster_width; ++c) *out++ = row[2 * c];
    }
    return reduced;
}

// Every row but the first becomes its difference from the row above, bottom up
// so that each difference is taken against the original row.
void predict_up(std::span<std::uint8_t> plane, std::uint64_t width) {
    // With width 0 the plane is empty, and returning here avoids dividing by zero below.
    if (width == 0) return;
    // Runs r from the last row down to 1. With 3 rows, row 2 is differenced while row 1 still
    // holds its original values. The subtraction wraps, so 3 - 5 stores 254.
    for (std::uint64_t r = plane.size() / width; r-- > 1;) {
        std::uint8_t* row = plane.data() + r * width;
        const std::uint8_t* above = row - width;
        for (std::uint64_t c = 0; c < width; ++c)
            row[c] = static_cast<std::uint8_t>(row[c] - above[c]);
    }
}

std::unexpected<EncodeError> deflate_error(const z_stream& stream, int code) {
    return conversion_error("poster deflate failed: {}",
                            stream.msg != nullptr ? stream.msg : zError(code));
}

// zlib framing, level 9, 15-bit window, memory level 8, default strategy.
EncodeResult<std::vector<std::uint8_t>> deflate_zlib(std::span<const std::uint8_t> bytes) {
    z_stream stream{};
    int code = deflateInit2(&stream, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return deflate_error(stream, code);

    // avail_in and avail_out are uInt, so larger spans are fed and drained in pieces of at most
    // this size.
    constexpr std::size_t step = std::numeric_limits<uInt>::max();
    std::vector<std::uint8_t> out(
        deflateBound(&stream, static_cast<uLong>(std::min(bytes.size(), step))));
    std::size_t consumed = 0;
    std::size_t produced = 0;
    do {
        // When the bound of the first piece proves too small, the buffer doubles.
        if (produced == out.size()) out.resize(out.size() * 2);
        const std::size_t input = std::min(bytes.size() - consumed, step);
        stream.next_in = const_cast<Bytef*>(bytes.data() + consumed);
        stream.avail_in = static_cast<uInt>(input);
        stream.next_out = out.data() + produced;
        stream.avail_out = static_cast<uInt>(std::min(out.size() - produced, step));
        // Only the final piece is sent with Z_FINISH. Once the input is used up, later passes send
        // zero bytes with Z_FINISH until Z_STREAM_END.
        const bool last = consumed + input == bytes.size();
        code = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        consumed += input - stream.avail_in;
        produced = static_cast<std::size_t>(stream.next_out - out.data());
        // Z_BUF_ERROR with no output room left only means the buffer is full, which the next pass
        // grows. With room left, it is a real failure.
        if (code == Z_STREAM_ERROR || (code == Z_BUF_ERROR && stream.avail_out != 0)) {
            auto error = deflate_error(stream, code);
            deflateEnd(&stream);
            return error;
        }
    } while (code != Z_STREAM_END);
    deflateEnd(&stream);
    out.resize(produced);
    return out;
}

}  // namespace

EncodeResult<Poster> encode_poster(std::span<const std::uint8_t> codes, const GridInfo& grid) {
    // Checks width times height against the code count by dividing instead of multiplying, which
    // avoids overflow. For 10 codes at height 3, width 4 fails because 10/3 is 3. Height 0 reads
    // nothing and skips the check.
    if (grid.height != 0 && grid.width > codes.size() / grid.height) {
        return conversion_error("plane holds {} codes, fewer than {} x {}", codes.size(),
                                grid.width, grid.height);
    }
    const std::uint64_t poster_width = half(grid.width);
    const std::uint64_t poster_height = half(grid.height);
    std::vector<std::uint8_t> plane = reduce(codes, grid.width, poster_width, poster_height);
    predict_up(plane, poster_width);
    KIV_ASSIGN_OR_RETURN(auto payload, deflate_zlib(plane));

    GridInfo poster_grid;
    poster_grid.width = poster_width;
    poster_grid.height = poster_height;
    poster_grid.first_longitude = grid.first_longitude;
    poster_grid.first_latitude = grid.first_latitude;
    // Each poster cell spans two source cells in each direction. The first coordinates are
    // unchanged because row 0 and column 0 are kept.
    poster_grid.longitude_step = grid.longitude_step * 2;
    poster_grid.latitude_step = grid.latitude_step * 2;
    return Poster{std::move(payload), std::move(poster_grid)};
}

EncodeResult<Poster> encode_poster(const PlaneView& plane) {
    GridInfo grid;
    grid.width = plane.width();
    grid.height = plane.height();
    grid.first_longitude = -180.0;
    grid.first_latitude = 90.0;
    // The plane is taken to span 360 degrees of longitude from -180, so width 1440 gives a 0.25
    // step. Width 0 gives 0 rather than dividing by zero.
    grid.longitude_step = plane.width() != 0 ? 360.0 / plane.width() : 0.0;
    grid.latitude_step = -1.0;
    return encode_poster(plane.codes(), grid);
}

}  // namespace kiv
