#pragma once

// The default width of the build's worker pools.

#include <unistd.h>

namespace kiv::format {

// The processors online; 4 when the system will not say.
inline unsigned processor_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 4u;
}

}  // namespace kiv::format
