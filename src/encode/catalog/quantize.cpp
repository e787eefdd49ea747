#include "encode/catalog/quantize.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "encode/catalog/variables.hpp"

namespace kiv {
namespace {

// ---------------------------------------------------------------------------
// Registry

enum class Profile { quality, balanced, compact };

std::optional<Profile> parse_profile(std::string_view name) {
    if (name == "quality") return Profile::quality;
    if (name == "balanced") return Profile::balanced;
    if (name == "compact") return Profile::compact;
    return std::nullopt;
}

struct LinearParameters {
    double offset;
    double maximum;
    double scale;
};

// A linear codebook in each profile.
struct LinearRule {
    LinearParameters quality;
    LinearParameters balanced;
    LinearParameters compact;
};

// The fine profiles share one step; compact doubles it, typically.
constexpr LinearRule linear(double offset, double maximum, double fine, double compact) {
    return {{offset, maximum, fine}, {offset, maximum, fine}, {offset, maximum, compact}};
}

// "balanced" takes the compact step while keeping the full range.
constexpr LinearRule linear_balanced_coarse(double offset, double maximum, double quality,
                                            double coarse) {
    return {{offset, maximum, quality}, {offset, maximum, coarse}, {offset, maximum, coarse}};
}

constexpr LinearRule linear_split(LinearParameters fine, LinearParameters compact) {
    return {fine, fine, compact};
}

// 254 steps above offset in every profile; compact codes every second step.
constexpr LinearRule base_step(double offset, double step) {
    return linear(offset, offset + 254 * step, step, 2 * step);
}

constexpr Log1pCodebook kWide{.maximum_code = 253, .overflow_code = 254, .nodata_code = 255};
constexpr Log1pCodebook kNarrow{.maximum_code = 125, .overflow_code = 126, .nodata_code = 127};

struct Log1pRule {
    double trace;
    double scale;
    double maximum;
    bool quality_wide;
    bool balanced_wide;  // compact always uses narrow codes
};

using Rule = std::variant<LinearRule, Log1pRule>;

// A row matched by exact id; an empty label means the id itself.
struct ExactRow {
    std::string_view id;
    std::string_view label;
    Rule rule;
};

constexpr Log1pRule kAerosolDepth{0.005, 0.05, 5, true, true};
constexpr LinearRule kWind = linear(-63.5, 63.5, 0.5, 1.0);
constexpr LinearRule kReflectivity = linear(0, 80, 0.5, 1.0);
constexpr LinearRule kPercent = linear_balanced_coarse(0, 100, 0.5, 1.0);
constexpr LinearRule kWaveScalar = linear(0, 25.4, 0.1, 0.2);
constexpr LinearRule kDirection = linear_split({0, 358.5, 1.5}, {0, 357, 3.0});
constexpr LinearRule kWaveVector = linear_split({-25.4, 25.4, 0.2}, {-25.2, 25.2, 0.4});
constexpr LinearRule kReflectance = linear_split({-0.01, 1.255, 0.005}, {-0.01, 1.25, 0.01});
constexpr LinearRule kInfrared = linear_split({180, 331.8, 0.6}, {180, 331.2, 1.2});
constexpr LinearRule kComposite = linear(-0.004, 1.0, 0.004, 0.004);
constexpr LinearRule kSoilTemperature = linear(-61, 66, 0.5, 1.0);
constexpr LinearRule kSoilMoisture = linear(-0.01, 1.0, 0.005, 0.01);

constexpr ExactRow kExactRows[] = {
    {"tmp2m", "temperature", linear(-60, 50, 0.5, 1.0)},
    {"prate", "precipitation", Log1pRule{0.01, 0.05, 128, true, false}},
    {"dswrf", "", linear(0, 1270, 5, 10)},
    {"ugrd10m", "wind", kWind},
    {"vgrd10m", "wind", kWind},
    {"ugrd80m", "wind", kWind},
    {"vgrd80m", "wind", kWind},
    {"ugrd100m", "wind", kWind},
    {"vgrd100m", "wind", kWind},
    {"cref", "cref", kReflectivity},
    {"gust", "", linear(0, 127, 0.5, 1.0)},
    {"pwat", "", linear(0, 127, 0.5, 1.0)},
    {"tcdc", "", kPercent},
    {"lcdc", "", kPercent},
    {"mcdc", "", kPercent},
    {"hcdc", "", kPercent},
    {"icec", "", kPercent},
    {"aurora", "", kPercent},
    {"cape", "", linear(0, 6350, 25, 50)},
    {"hpbl", "", linear(0, 5080, 20, 40)},
    {"orog", "", linear(-430, 8968, 37, 74)},
    {"dpt2m", "", linear(-70, 40, 0.5, 1.0)},
    {"aptmp2m", "", linear(-90, 60, 1.0, 2.0)},
    {"tmpsfc", "", linear(-60, 67, 0.5, 1.0)},
    {"ptype", "", linear(0, 8, 1.0, 1.0)},
    {"cin", "", linear(-1016, 0, 4, 8)},
    {"vis", "", kWaveScalar},
    {"htsgw", "", kWaveScalar},
    {"perpw", "", kWaveScalar},
    {"wvhgt", "", kWaveScalar},
    {"wvper", "", kWaveScalar},
    {"swhgt", "", kWaveScalar},
    {"swper", "", kWaveScalar},
    {"dirpw", "", kDirection},
    {"wvdir", "", kDirection},
    {"swdir", "", kDirection},
    {"uwave", "wave vector", kWaveVector},
    {"vwave", "wave vector", kWaveVector},
    {"uswell", "wave vector", kWaveVector},
    {"vswell", "wave vector", kWaveVector},
    {"uwindwave", "wave vector", kWaveVector},
    {"vwindwave", "wave vector", kWaveVector},
    {"icetk", "", linear(0, 5.08, 0.02, 0.04)},
    {"tsoil1", "tsoil", kSoilTemperature},
    {"tsoil2", "tsoil", kSoilTemperature},
    {"tsoil3", "tsoil", kSoilTemperature},
    {"tsoil4", "tsoil", kSoilTemperature},
    {"soilw1", "soilw", kSoilMoisture},
    {"soilw2", "soilw", kSoilMoisture},
    {"soilw3", "soilw", kSoilMoisture},
    {"soilw4", "soilw", kSoilMoisture},
    {"vis047", "", kReflectance},
    {"vis051", "", kReflectance},
    {"vis064", "", kReflectance},
    {"nir086", "", kReflectance},
    {"ir039", "", linear_split({180, 407.7, 0.9}, {180, 406.8, 1.8})},
    {"wv062", "", kInfrared},
    {"ir086", "", kInfrared},
    {"ir104", "", kInfrared},
    {"ir112", "", kInfrared},
    {"ir123", "", kInfrared},
    {"dustcf", "", kComposite},
    {"dawnix", "", kComposite},
    {"dustr", "dustrgb", kComposite},
    {"dustg", "dustrgb", kComposite},
    {"dustb", "dustrgb", kComposite},
    {"truer", "truecolor", kComposite},
    {"trueg", "truecolor", kComposite},
    {"trueb", "truecolor", kComposite},
    {"aod", "", kAerosolDepth},
    {"aoddust", "", kAerosolDepth},
    {"aodsalt", "", kAerosolDepth},
    {"aodsulf", "", kAerosolDepth},
    {"aodorg", "", kAerosolDepth},
    {"aodbc", "", kAerosolDepth},
    {"pm25", "", Log1pRule{0.5, 5, 1000, true, true}},
    {"pm10", "", Log1pRule{0.5, 5, 2000, true, true}},
    {"pm10dust", "", Log1pRule{0.5, 5, 2000, true, true}},
    {"prmsl", "", base_step(870.5, 1)},
    {"hgt1000", "", base_step(-905, 10)},
    {"hgt925", "", base_step(-249, 6)},
    {"hgt850", "", base_step(423, 6)},
    {"hgt700", "", base_step(1911, 6)},
    {"hgt500", "", base_step(4252, 8)},
    {"hgt300", "", base_step(7505, 10)},
    {"hgt250", "", base_step(8598, 12)},
    {"hgt200", "", base_step(10086, 12)},
};

// Level-dependent parameters of tmp, spfh and thetae.
struct LevelRow {
    std::uint32_t level;
    double tmp_offset;
    double tmp_maximum;
    double spfh_step;
    double thetae_offset;
};

constexpr LevelRow kLevelRows[] = {
    {1000, -60, 60, 0.2, 235},   {925, -65, 50, 0.2, 232},     {850, -70, 45, 0.1, 230},
    {700, -75, 35, 0.1, 235},    {500, -85, 15, 0.02, 250},    {300, -95, 0, 0.01, 285},
    {250, -100, -5, 0.005, 295}, {200, -100, -10, 0.005, 305},
};

struct MatchedRule {
    std::string_view quantity;
    Rule rule;
};

std::optional<MatchedRule> isobaric_rule(const IsobaricLevel& split) {
    const auto& [prefix, level] = split;
    if (prefix == "rh") return MatchedRule{"rh", kPercent};
    if (prefix == "ugrd" || prefix == "vgrd") {
        return MatchedRule{"isobaric wind", linear(-127, 127, 1.0, 2.0)};
    }
    if (prefix == "vvel") return MatchedRule{"vvel", linear(-6.35, 6.35, 0.05, 0.1)};
    if (prefix == "uqflx" || prefix == "vqflx") {
        return MatchedRule{"vapour flux", linear(-63.5, 63.5, 0.5, 1.0)};
    }
    if (prefix == "cat") {
        return MatchedRule{"cat", linear_split({0, 0.635, 0.005}, {0, 0.64, 0.01})};
    }
    const auto row = std::ranges::find(kLevelRows, level, &LevelRow::level);
    if (row == std::end(kLevelRows)) return std::nullopt;
    if (prefix == "tmp") {
        return MatchedRule{"isobaric temperature",
                           linear(row->tmp_offset, row->tmp_maximum, 0.5, 1.0)};
    }
    if (prefix == "spfh") {
        return MatchedRule{"specific humidity",
                           linear(0, 254 * row->spfh_step, row->spfh_step, 2 * row->spfh_step)};
    }
    if (prefix == "thetae") {
        return MatchedRule{"equivalent potential temperature",
                           linear(row->thetae_offset, row->thetae_offset + 127, 0.5, 1.0)};
    }
    return std::nullopt;  // hgt levels are exact rows
}

// prefix, an optional "+", then the digits of one of `heights`.
bool signed_height_level(std::string_view id, std::string_view prefix,
                         std::span<const std::uint32_t> heights) {
    if (!id.starts_with(prefix)) return false;
    std::string_view digits = id.substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto height = parse_level_digits(digits);
    return height && std::ranges::find(heights, *height) != heights.end();
}

std::optional<MatchedRule> match_rule(std::string_view id) {
    const auto exact = std::ranges::find(kExactRows, id, &ExactRow::id);
    if (exact != std::end(kExactRows)) {
        return MatchedRule{exact->label.empty() ? exact->id : exact->label, exact->rule};
    }
    if (signed_height_level(id, "refl", kReflectivityHeights)) {
        return MatchedRule{"cref", kReflectivity};
    }
    if (signed_height_level(id, "clw", kCloudWaterHeights)) {
        return MatchedRule{"clw", linear(0, 2.53, 0.01, 0.02)};
    }
    if (const auto split = isobaric_variable(id)) return isobaric_rule(*split);
    return std::nullopt;
}

Codebook::Kind instantiate(const LinearRule& rule, Profile profile) {
    const LinearParameters& p = profile == Profile::quality    ? rule.quality
                                : profile == Profile::balanced ? rule.balanced
                                                               : rule.compact;
    return LinearCodebook{p.offset, p.maximum, p.scale, 255};
}

Codebook::Kind instantiate(const Log1pRule& rule, Profile profile) {
    const bool wide = profile == Profile::quality    ? rule.quality_wide
                      : profile == Profile::balanced ? rule.balanced_wide
                                                     : false;
    Log1pCodebook codes = wide ? kWide : kNarrow;
    codes.trace = rule.trace;
    codes.scale = rule.scale;
    codes.maximum = rule.maximum;
    return codes;
}

// ---------------------------------------------------------------------------
// Quantization

// Values are checked, then coded, in blocks of kBlock that stay in the first-level
// cache. The finiteness check and the linear kernels run a fixed trip count
// without branches, so the compiler vectorises them (and builds an AVX2 variant
// chosen at load time); a short last block goes through a padded copy.
//
// A kernel may take a shortcut that is exact away from code boundaries (the log1p
// table) and flag every value close enough to a boundary for the shortcut to
// matter; flagged values are then coded again by the formula as written.
constexpr std::size_t kBlock = 2048;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KIV_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define KIV_VECTOR_CLONES
#endif

// Flags every NaN or infinite value: the exponent field is all ones exactly when
// adding one to it carries into the sign bit.
KIV_VECTOR_CLONES void flag_non_finite(const double* __restrict values,
                                       std::uint8_t* __restrict flags) {
    constexpr std::uint64_t kExponent = 0x7ff0000000000000;
    constexpr std::uint64_t kExponentOne = 0x0010000000000000;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(values[i]);
        flags[i] = static_cast<std::uint8_t>(((bits & kExponent) + kExponentOne) >> 63);
    }
}

bool any_flag(const std::uint8_t* flags) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < kBlock; i += sizeof any) {
        std::uint64_t word;
        std::memcpy(&word, flags + i, sizeof word);
        any |= word;
    }
    return any != 0;
}

// Index of the first flag among the first `count`, or `count`.
std::size_t first_flag(const std::uint8_t* flags, std::size_t count) {
    if (!any_flag(flags)) return count;
    return static_cast<std::size_t>(std::find(flags, flags + count, 1) - flags);
}

// The float-to-integer conversion of the code formulas: NaN and negatives give 0.
std::uint8_t saturate_code(double code) {
    if (!(code > 0)) return 0;
    return code >= 255 ? 255 : static_cast<std::uint8_t>(code);
}

struct LinearStep {
    double offset;
    double maximum;
    double scale;
};

// Exact: no value is flagged.
KIV_VECTOR_CLONES void linear_block(const double* __restrict values, std::uint8_t* __restrict codes,
                                    LinearStep step) {
    for (std::size_t i = 0; i < kBlock; ++i) {
        double v = values[i];
        v = v < step.offset ? step.offset : v;
        v = step.maximum < v ? step.maximum : v;
        // Non-negative here, so truncation is the floor.
        const double code = std::min((v - step.offset) / step.scale + 0.5, 255.0);
        codes[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(code));
    }
}

// For a step that is a power of two, whose reciprocal is exact: the product is the
// same real number as the quotient, so it rounds to the same double.
KIV_VECTOR_CLONES void linear_block_by_reciprocal(const double* __restrict values,
                                                  std::uint8_t* __restrict codes, LinearStep step) {
    const double reciprocal = 1 / step.scale;
    for (std::size_t i = 0; i < kBlock; ++i) {
        double v = values[i];
        v = v < step.offset ? step.offset : v;
        v = step.maximum < v ? step.maximum : v;
        const double code = std::min((v - step.offset) * reciprocal + 0.5, 255.0);
        codes[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(code));
    }
}

bool power_of_two(double value) {
    int exponent = 0;
    return std::isfinite(value) && std::frexp(value, &exponent) == 0.5 && std::isnormal(1 / value);
}

class LinearKernel {
  public:
    explicit LinearKernel(const LinearCodebook& book)
        : step_{book.offset, book.maximum, book.scale},
          exact_reciprocal_(power_of_two(book.scale)) {}

    // Offsets above maxima, non-positive or NaN steps: only the formula as written,
    // with saturating conversions, is defined for them.
    bool regular() const { return step_.scale > 0 && step_.maximum >= step_.offset; }

    void block(const double* values, std::uint8_t* codes, std::uint8_t* /*near*/) const {
        if (exact_reciprocal_) {
            linear_block_by_reciprocal(values, codes, step_);
        } else {
            linear_block(values, codes, step_);
        }
    }

    std::uint8_t one(double v) const {
        const double clamped = std::clamp(v, step_.offset, std::max(step_.offset, step_.maximum));
        return saturate_code(std::floor((clamped - step_.offset) / step_.scale + 0.5));
    }

  private:
    LinearStep step_;
    bool exact_reciprocal_;
};

// The log1p code of one finite value, exactly as the formula states it.
class Log1pCoder {
  public:
    explicit Log1pCoder(const Log1pCodebook& book)
        : book_(book),
          low_(level(book.trace)),
          span_(level(book.maximum) - low_),
          steps_(static_cast<double>(book.maximum_code) - 1) {}

    std::uint8_t code(double v) const {
        if (v < book_.trace) return 0;
        if (v > book_.maximum) return saturate_code(book_.overflow_code);
        double step = std::floor((level(v) - low_) / span_ * steps_ + 0.5) + 1;
        step = step < 1 ? 1 : step;
        step = step > book_.maximum_code ? book_.maximum_code : step;
        return saturate_code(step);
    }

    const Log1pCodebook& book() const { return book_; }

  private:
    double level(double x) const {
        return std::log1p(std::min(book_.maximum, std::max(x, 0.0)) / book_.scale);
    }

    Log1pCodebook book_;
    double low_;
    double span_;
    double steps_;
};

// The log1p code as a step function of the value's bit pattern, which orders
// positive doubles (and, read as a signed integer, orders every finite double).
// The range trace .. maximum is cut into cells of 2^45 patterns (1/128 of a
// binade); each cell holds one code and at most one threshold where the next
// code starts, packed as (code << 48) | threshold offset within the cell. The
// thresholds come from bisection on the formula; values within kGuard patterns of
// a threshold or of a cell edge are flagged for the formula.
struct Log1pTable {
    static constexpr int kCellShift = 45;
    static constexpr std::int64_t kCellSize = std::int64_t{1} << kCellShift;
    static constexpr std::int64_t kNoThreshold = kCellSize;  // beyond every offset
    static constexpr int kCodeShift = 48;
    static constexpr std::int64_t kOffsetMask = (std::int64_t{1} << kCodeShift) - 1;
    static constexpr std::size_t kMaxCells = 2048;
    static constexpr std::int64_t kGuard = 4096;

    // Large planes repay the construction (about 12 000 evaluations of the formula).
    static constexpr std::size_t kMinValues = 1 << 16;

    std::int64_t first = 0;  // bit patterns of trace and maximum
    std::int64_t last = 0;
    std::int64_t first_cell = 0;
    std::int64_t overflow = 0;
    std::array<std::int64_t, kMaxCells> entry;

    // Builds the table, or reports that the codebook's range does not fit one.
    bool build(const Log1pCoder& coder) {
        const Log1pCodebook& book = coder.book();
        if (!(book.trace > 0) || !(book.maximum >= book.trace) || !std::isfinite(book.maximum)) {
            return false;
        }
        overflow = saturate_code(book.overflow_code);
        first = std::bit_cast<std::int64_t>(book.trace);
        last = std::bit_cast<std::int64_t>(book.maximum);
        first_cell = first >> kCellShift;
        const std::int64_t cells = (last >> kCellShift) - first_cell + 1;
        if (cells > static_cast<std::int64_t>(kMaxCells)) return false;
        for (std::int64_t cell = 0; cell < cells; ++cell) {
            const std::int64_t base = (first_cell + cell) << kCellShift;
            const std::int64_t start = std::max(first, base);
            const std::int64_t end = std::min(last, base + kCellSize - 1);
            const std::uint8_t low = code_at(coder, start);
            const std::uint8_t high = code_at(coder, end);
            if (high < low || high - low > 1) return false;
            const std::int64_t offset =
                high == low ? kNoThreshold : bisect(coder, start, end, high) - base;
            entry[static_cast<std::size_t>(cell)] = (std::int64_t{low} << kCodeShift) | offset;
        }
        return true;
    }

    // The code of a finite value's pattern, and whether it needs the formula.
    std::uint8_t code(std::int64_t pattern, bool& near) const {
        near = false;
        if (pattern < first) return 0;
        if (pattern > last) return static_cast<std::uint8_t>(overflow);
        const std::int64_t e =
            entry[static_cast<std::size_t>((pattern >> kCellShift) - first_cell)];
        const std::int64_t within = pattern & (kCellSize - 1);
        const std::int64_t threshold = e & kOffsetMask;
        near = std::abs(within - threshold) < kGuard || within < kGuard ||
               within >= kCellSize - kGuard;
        return static_cast<std::uint8_t>((e >> kCodeShift) + (within >= threshold ? 1 : 0));
    }

  private:
    static std::uint8_t code_at(const Log1pCoder& coder, std::int64_t pattern) {
        return coder.code(std::bit_cast<double>(pattern));
    }

    // A pattern at most kGuard / 2 past the first one in start .. end whose code
    // reaches `code` (end's code does); the guard covers the difference.
    static std::int64_t bisect(const Log1pCoder& coder, std::int64_t start, std::int64_t end,
                               std::uint8_t code) {
        while (end - start > kGuard / 2) {
            const std::int64_t middle = start + (end - start) / 2;
            if (code_at(coder, middle) >= code) {
                end = middle;
            } else {
                start = middle + 1;
            }
        }
        return end;
    }
};

void log1p_block(const double* __restrict values, std::uint8_t* __restrict codes,
                 std::uint8_t* __restrict near, const Log1pTable& table) {
    for (std::size_t i = 0; i < kBlock; ++i) {
        bool close = false;
        codes[i] = table.code(std::bit_cast<std::int64_t>(values[i]), close);
        near[i] = close;
    }
}

// The table of the codebook, built once per thread for consecutive planes of one
// codebook (the frames of a run), or nullptr when its range does not fit one.
const Log1pTable* cached_table(const Log1pCoder& coder) {
    struct Cache {
        std::optional<Log1pCodebook> book;
        bool usable = false;
        Log1pTable table;
    };
    thread_local Cache cache;
    if (cache.book != coder.book()) {
        cache.book = coder.book();
        cache.usable = cache.table.build(coder);
    }
    return cache.usable ? &cache.table : nullptr;
}

// Without a table every value goes through the formula.
class Log1pKernel {
  public:
    Log1pKernel(const Log1pCoder& coder, const Log1pTable* table) : coder_(coder), table_(table) {}

    bool regular() const { return table_ != nullptr; }

    void block(const double* values, std::uint8_t* codes, std::uint8_t* near) const {
        log1p_block(values, codes, near, *table_);
    }

    std::uint8_t one(double v) const { return coder_.code(v); }

  private:
    const Log1pCoder& coder_;
    const Log1pTable* table_;
};

template <typename Kernel>
EncodeResult<void> quantize_blocks(std::string_view quantity, std::span<const double> values,
                                   std::span<std::uint8_t> codes, const Kernel& kernel) {
    const std::size_t length = std::min(values.size(), codes.size());
    alignas(64) std::uint8_t flags[kBlock];
    alignas(64) double padded[kBlock];
    alignas(64) std::uint8_t scratch[kBlock];
    for (std::size_t start = 0; start < length; start += kBlock) {
        const std::size_t count = std::min(kBlock, length - start);
        const double* block = values.data() + start;
        std::uint8_t* out = codes.data() + start;
        if (count < kBlock) {
            std::fill(std::copy_n(block, count, padded), padded + kBlock, 0.0);
            block = padded;
        }
        flag_non_finite(block, flags);
        const std::size_t bad = first_flag(flags, count);
        if (bad < count || !kernel.regular()) {
            for (std::size_t i = 0; i < bad; ++i) out[i] = kernel.one(block[i]);
            if (bad < count)
                return conversion_error("{} plane contains non-finite values", quantity);
            continue;
        }
        std::uint8_t* coded = count == kBlock ? out : scratch;
        kernel.block(block, coded, flags);
        if (any_flag(flags)) {
            for (std::size_t i = 0; i < kBlock; ++i) {
                if (flags[i]) coded[i] = kernel.one(block[i]);
            }
        }
        if (coded == scratch) std::copy_n(scratch, count, out);
    }
    return {};
}

}  // namespace

std::uint16_t Codebook::nodata_code() const {
    return std::visit([](const auto& book) { return book.nodata_code; }, kind_);
}

EncodeResult<void> Codebook::quantize(std::span<const double> values,
                                      std::span<std::uint8_t> codes) const {
    if (const auto* linear_book = std::get_if<LinearCodebook>(&kind_)) {
        return quantize_blocks(quantity_, values, codes, LinearKernel(*linear_book));
    }
    const Log1pCoder coder(std::get<Log1pCodebook>(kind_));
    const bool large = std::min(values.size(), codes.size()) >= Log1pTable::kMinValues;
    return quantize_blocks(quantity_, values, codes,
                           Log1pKernel(coder, large ? cached_table(coder) : nullptr));
}

EncodeResult<Codebook> codebook(std::string_view profile, std::string_view variable_id) {
    const auto matched = match_rule(variable_id);
    if (!matched) return conversion_error("no {} codebook for {}", profile, variable_id);
    const auto parsed = parse_profile(profile);
    if (!parsed) return conversion_error("unknown profile: {}", profile);
    return Codebook(
        matched->quantity,
        std::visit([&](const auto& rule) { return instantiate(rule, *parsed); }, matched->rule));
}

}  // namespace kiv
