// The publication journal from arbitrary bytes: nothing crashes, and whatever
// is accepted is exactly the text of the journal it was read into, so a
// journal that reads back at all reads back whole.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encode/output/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto journal = kiv::parse_journal(bytes);
    if (journal && kiv::serialize_journal(*journal) != bytes) std::abort();
    return 0;
}
