#pragma once

// The codebook registry: a variable's codebook under a quantization profile,
// from the rule its registry row names.

#include <string_view>

#include "encode/catalog/quantize.hpp"
#include "encode/errors.hpp"

namespace kiv {

enum class Profile { quality, balanced, compact };

// A quantization profile, checked once, and the codebook every variable has
// under it. A build resolves its profile into one set that every stage reads.
class CodebookSet {
  public:
    // "unknown profile: {}" for anything but "quality", "balanced" and "compact".
    static EncodeResult<CodebookSet> resolve(std::string_view profile);

    // The profile's name, as documents publish it.
    std::string_view profile() const;

    // "no {} codebook for {}" for an id whose registry row names no codebook.
    EncodeResult<Codebook> of(std::string_view variable_id) const;

  private:
    explicit CodebookSet(Profile profile) : profile_(profile) {}
    Profile profile_;
};

// The codebook of a variable under a profile ("quality", "balanced" or "compact").
// An id without one fails with "no {} codebook for {}" whatever the profile; a
// known id under another profile fails with "unknown profile: {}".
EncodeResult<Codebook> codebook(std::string_view profile, std::string_view variable_id);

}  // namespace kiv
