#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "format/result.hpp"

namespace kiv {

// The single error of every encoder operation: its message. No caller tells one
// failure from another by more than its words (the module raises RuntimeError for
// each), so the error carries nothing else.
class EncodeError {
  public:
    explicit EncodeError(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }

    friend bool operator==(const EncodeError&, const EncodeError&) = default;

  private:
    std::string message_;
};

template <typename T>
using EncodeResult = std::expected<T, EncodeError>;

// Wraps a plain message from a lower-level helper as the build's error.
inline std::unexpected<EncodeError> conversion_error(std::string message) {
    return std::unexpected(EncodeError(std::move(message)));
}

template <typename... Args>
std::unexpected<EncodeError> conversion_error(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(EncodeError(fmt::format(format, std::forward<Args>(args)...)));
}

// The one conversion of a plain message result (the reader's, a catalogue helper's) into an
// encoder result: the message is kept as it is.
template <typename T>
EncodeResult<T> encode_result(format::Result<T> result) {
    if (!result) return std::unexpected(EncodeError(std::move(result).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace kiv

// Displaying an error yields its message alone.
template <>
struct fmt::formatter<kiv::EncodeError> : fmt::formatter<std::string_view> {
    auto format(const kiv::EncodeError& error, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
