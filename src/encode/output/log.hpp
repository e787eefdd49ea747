#pragma once

// The build's messages and its progress, from one place.
//
// People read lines on standard error: "INFO " and a text, only when the
// caller asked for them, and "WARNING " and a text. Programs that follow a
// build read its events instead: when the environment variable
// KIV_PROGRESS_FD names an open file descriptor, every event is written there
// too, as one line of compact JSON in one write:
//
//   {"kivProgress":1,"event":"frame-quantized","frame":3,"frames":25,"planes":5}
//
// "kivProgress" is the version of the format. It changes when an event is
// renamed or removed or a field changes its meaning; events and fields may be
// added within a version, and a reader passes over what it does not know.
// Version 1:
//
//   files-indexed     files                  the inputs' records were found
//   extracting        frames, workers        quantization begins
//   frame-quantized   frame, frames, planes  in frame order, the first is 1
//   quantized         planes                 every frame is quantized
//   file-written      path, bytes, bundle,   a file of a bundle, under its
//                     kind                   published path; kind is "poster",
//                                            "store", "series" or "container"
//   manifest-written  path
//   pointer-written   path, run
//   bundle-left-out   bundle                 a warning: the inputs lack its fields
//   info              text                   any other INFO line's text
//   warning           text                   any other WARNING line's text

#include <fmt/format.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "format/json.hpp"

namespace kiv {

inline constexpr int kProgressVersion = 1;
inline constexpr const char* kProgressVariable = "KIV_PROGRESS_FD";

// An event's fields, in the order they are written.
using EventFields = std::initializer_list<std::pair<std::string_view, json::Value>>;

// Whether a program follows the build's events.
bool progress_followed();

// Writes the event when a program follows the build.
void progress_event(std::string_view event, EventFields fields);

// An INFO line when `verbose`, and its event.
template <typename... Args>
void log_progress(bool verbose, std::string_view event, EventFields fields,
                  fmt::format_string<Args...> format, Args&&... args) {
    if (verbose) fmt::print(stderr, "INFO {}\n", fmt::format(format, std::forward<Args>(args)...));
    progress_event(event, fields);
}

// An INFO line when `verbose`; its text is the event.
template <typename... Args>
void log_info(bool verbose, fmt::format_string<Args...> format, Args&&... args) {
    if (!verbose && !progress_followed()) return;
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    if (verbose) fmt::print(stderr, "INFO {}\n", text);
    progress_event("info", {{"text", text}});
}

// A WARNING line, and its event.
template <typename... Args>
void log_warning(std::string_view event, EventFields fields, fmt::format_string<Args...> format,
                 Args&&... args) {
    fmt::print(stderr, "WARNING {}\n", fmt::format(format, std::forward<Args>(args)...));
    progress_event(event, fields);
}

// A WARNING line; its text is the event.
template <typename... Args>
void log_warning(fmt::format_string<Args...> format, Args&&... args) {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    fmt::print(stderr, "WARNING {}\n", text);
    progress_event("warning", {{"text", text}});
}

}  // namespace kiv
