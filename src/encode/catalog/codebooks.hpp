#pragma once

// The codebook registry: a variable's codebook under a quantization profile,
// from the rule its registry row names.

#include <string_view>

#include "encode/catalog/quantize.hpp"
#include "encode/errors.hpp"

namespace kiv {

// The codebook of a variable under a profile ("quality", "balanced" or "compact").
// An id without one fails with "no {} codebook for {}" whatever the profile; a
// known id under another profile fails with "unknown profile: {}".
EncodeResult<Codebook> codebook(std::string_view profile, std::string_view variable_id);

}  // namespace kiv
