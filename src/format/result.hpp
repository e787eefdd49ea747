#pragma once

// The result type of the reader layers and the one-line forwards every layer
// uses. Reader errors are plain messages; the encoder has its own error type
// (encode/errors.hpp) and both forward through the same two macros.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::format {

using Error = std::string;
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string_view message) {
    return std::unexpected(Error(message));
}

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kiv::format

#define KIV_CONCAT_IMPL(a, b) a##b
#define KIV_CONCAT(a, b) KIV_CONCAT_IMPL(a, b)

// Returns the error of `expr` (any std::expected) from the enclosing function.
#define KIV_TRY(expr)                                                  \
    do {                                                               \
        if (auto&& kiv_try_result = (expr); !kiv_try_result)           \
            return std::unexpected(std::move(kiv_try_result).error()); \
    } while (false)

// `lhs = *expr`, or returns the error of `expr` from the enclosing function.
// `lhs` may declare: KIV_ASSIGN_OR_RETURN(auto grid, parse_grid(text));
#define KIV_ASSIGN_OR_RETURN(lhs, expr) \
    KIV_ASSIGN_OR_RETURN_IMPL(KIV_CONCAT(kiv_assign_result_, __LINE__), lhs, expr)
#define KIV_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)                \
    auto result = (expr);                                           \
    if (!result) return std::unexpected(std::move(result).error()); \
    lhs = std::move(*result)
