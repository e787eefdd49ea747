#include "encode/output/log.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "encode/output/atomic_file.hpp"

namespace kiv {
namespace {

// The descriptor the environment names, or -1. Read at every event, so that a
// process (a test) may start following between builds.
int progress_descriptor() {
    const char* value = std::getenv(kProgressVariable);
    if (value == nullptr) return -1;
    const std::string_view text(value);
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    return error == std::errc() && end == text.data() + text.size() && fd >= 0 ? fd : -1;
}

}  // namespace

bool progress_followed() {
    return progress_descriptor() >= 0;
}

void progress_event(std::string_view event, EventFields fields) {
    const int fd = progress_descriptor();
    if (fd < 0) return;
    json::Value line = json::Value::object();
    line["kivProgress"] = kProgressVersion;
    line["event"] = event;
    for (const auto& [name, value] : fields) line[name] = value;
    const std::string text = json::to_compact_json(line) + "\n";
    // One write, so that events of parallel jobs never interleave; a reader
    // that went away costs the build nothing.
    (void)write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace kiv
