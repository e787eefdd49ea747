#include "encode/catalog/quantize.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

namespace kiv {
namespace {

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

}  // namespace kiv
