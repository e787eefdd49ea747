#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "format/result.hpp"

namespace kiv {

// The single error of every encoder operation: a kind plus an owned message.
class EncodeError {
  public:
    enum class Kind { conversion, manifest, bundle };

    EncodeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static EncodeError conversion(std::string message) {
        return {Kind::conversion, std::move(message)};
    }
    static EncodeError manifest(std::string message) {
        return {Kind::manifest, std::move(message)};
    }
    static EncodeError bundle(std::string message) { return {Kind::bundle, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    friend bool operator==(const EncodeError&, const EncodeError&) = default;

  private:
    Kind kind_;
    std::string message_;
};

template <typename T>
using EncodeResult = std::expected<T, EncodeError>;

// Wraps a plain message from a lower-level helper as a conversion error.
inline std::unexpected<EncodeError> conversion_error(std::string message) {
    return std::unexpected(EncodeError::conversion(std::move(message)));
}

template <typename... Args>
std::unexpected<EncodeError> conversion_error(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(
        EncodeError::conversion(fmt::format(format, std::forward<Args>(args)...)));
}

// The one conversion of a plain message result (the reader's, a catalogue helper's) into an
// encoder result: the message is kept as it is and given `kind`.
template <typename T>
EncodeResult<T> encode_result(format::Result<T> result,
                              EncodeError::Kind kind = EncodeError::Kind::conversion) {
    if (!result) return std::unexpected(EncodeError(kind, std::move(result).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

template <typename... Args>
std::unexpected<EncodeError> bundle_error(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(EncodeError::bundle(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
std::unexpected<EncodeError> manifest_error(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(EncodeError::manifest(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace kiv

// Displaying an error yields its message alone.
template <>
struct fmt::formatter<kiv::EncodeError> : fmt::formatter<std::string_view> {
    auto format(const kiv::EncodeError& error, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
