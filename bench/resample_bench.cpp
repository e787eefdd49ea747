// Applying a Lambert conformal resampler to a plane against array-at-a-time
// bilinear interpolation over the same corners and fractions, measured in one
// process. The baseline evaluates the blend the way NumPy does: every operation
// is its own pass over whole arrays into a fresh temporary, with the flat
// corner indices and the complementary weights precomputed once, as a NumPy
// caller would keep them per grid.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "bench_support.hpp"
#include "encode/model/reproject.hpp"

namespace {

using namespace kiv;
// A NumPy result array: allocated per operation and not initialised (np.empty).
struct Array {
    std::unique_ptr<double[]> values;
    std::size_t size = 0;

    explicit Array(std::size_t n) : values(std::make_unique_for_overwrite<double[]>(n)), size(n) {}
    Array(const std::vector<double>& v) : Array(v.size()) {
        std::copy(v.begin(), v.end(), values.get());
    }
    double& operator[](std::size_t i) { return values[i]; }
    double operator[](std::size_t i) const { return values[i]; }
};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "resample_bench: %s failed\n", what);
        std::exit(1);
    }
}

// One NumPy operation each: a whole-array pass into a new array.
Array take(const std::vector<double>& a, const std::vector<std::int64_t>& index) {
    Array out(index.size());
    for (std::size_t i = 0; i < index.size(); ++i) out[i] = a[static_cast<std::size_t>(index[i])];
    return out;
}
Array multiply(const Array& a, const Array& b) {
    Array out(a.size);
    for (std::size_t i = 0; i < a.size; ++i) out[i] = a[i] * b[i];
    return out;
}
Array add(const Array& a, const Array& b) {
    Array out(a.size);
    for (std::size_t i = 0; i < a.size; ++i) out[i] = a[i] + b[i];
    return out;
}

struct ArrayBlend {
    std::vector<std::int64_t> p, q, r, s;  // flat indices of the four corners
    Array fx, fy, gx, gy;                  // fractions and their complements

    explicit ArrayBlend(const Resampler& resampler)
        : fx(resampler.column_fractions),
          fy(resampler.row_fractions),
          gx(resampler.column_fractions.size()),
          gy(resampler.row_fractions.size()) {
        const auto w = static_cast<std::int64_t>(resampler.source.width);
        const std::size_t n = resampler.corner_columns.size();
        for (std::size_t j = 0; j < n; ++j) {
            const auto c = static_cast<std::int64_t>(resampler.corner_rows[j]) * w +
                           static_cast<std::int64_t>(resampler.corner_columns[j]);
            p.push_back(c);
            q.push_back(c + 1);
            r.push_back(c + w);
            s.push_back(c + w + 1);
            gx[j] = 1 - resampler.column_fractions[j];
            gy[j] = 1 - resampler.row_fractions[j];
        }
    }

    // (1 - fy) * ((1 - fx) * P + fx * Q) + fy * ((1 - fx) * R + fx * S)
    Array operator()(const std::vector<double>& plane) const {
        const Array top = add(multiply(gx, take(plane, p)), multiply(fx, take(plane, q)));
        const Array bottom = add(multiply(gx, take(plane, r)), multiply(fx, take(plane, s)));
        return add(multiply(gy, top), multiply(fy, bottom));
    }
};

}  // namespace

int main() {
    // A continental raster of 1799 x 1059 cells 3 km apart, resampled at 0.03 degrees.
    const LambertConformal cone{6371229, 38.5, 38.5, 38.5, 262.5};
    const LambertGrid raster{cone, 1799, 1059, -2697520.143, 1586693.847, 3000, 3000};
    auto built = build_resampler(raster, 0.03);
    check(built.has_value(), "build_resampler");
    const Resampler& resampler = *built;

    std::vector<double> plane(raster.width * raster.height);
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = 280 + 10 * std::sin(static_cast<double>(i % 1799) * 0.01) +
                   std::cos(static_cast<double>(i / 1799) * 0.02);
    const ArrayBlend blend(resampler);

    // Both give the same cells.
    const auto ours = resampler.apply(plane);
    check(ours.has_value(), "apply");
    const Array theirs = blend(plane);
    for (std::size_t i = 0; i < theirs.size; ++i)
        check(std::abs((*ours)[i] - theirs[i]) <= 1e-9 * std::abs(theirs[i]), "agreement");

    double sink = 0;
    const auto [baseline, candidate] = bench::best_of(
        7, [&] { sink += blend(plane)[0]; }, [&] { sink += (*resampler.apply(plane))[0]; });
    std::printf("resample: %zu x %zu raster onto %zu x %zu cells (sink %.1f)\n",
                static_cast<std::size_t>(raster.width), static_cast<std::size_t>(raster.height),
                static_cast<std::size_t>(resampler.width),
                static_cast<std::size_t>(resampler.height), sink);
    std::printf("  array-at-a-time blend %.2f ms, resampler %.2f ms\n", baseline * 1e3,
                candidate * 1e3);
    std::printf("  (b) resampler / array-at-a-time bilinear: %.3f (target <= 0.25)\n",
                candidate / baseline);
    return 0;
}
