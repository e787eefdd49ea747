#pragma once

// Store readers refuse with a one-line message, as the container reader does;
// callers add their own context.

#include "format/result.hpp"

namespace kiv::zarr {

using format::fail;
using format::Result;

}  // namespace kiv::zarr
