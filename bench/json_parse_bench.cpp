// The JSON parser against the library it replaced, on one large document
// parsed in this process: a bundle's metadata with 20,000 extra top-level
// keys and 100,000 small objects of a float, an integer and a string (about
// 4 MB). The previous parser's object scans its keys on every insertion, so
// more keys would only widen the gap (160,000 take it over a minute). Prints
// the best time of each and the ratio (lower is better).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "format/json.hpp"
#include "format/json_parse.hpp"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define KIV_BENCH_BASELINE 1
#endif

namespace {

using namespace kiv;

std::string large_document() {
    json::Value document = testing::metadata_document(
        {.width = 1440, .height = 721, .offsets = {0, 1, 3}, .ids = {"tmp2m", "prate"}});
    for (int i = 0; i < 20000; ++i) document[fmt::format("key{}", i)] = i;
    json::Value samples = json::Value::array();
    for (int i = 0; i < 100000; ++i)
        samples.push_back(json::Value::object(
            {{"t", i * 0.25 - 1e3}, {"n", -i}, {"s", fmt::format("caf\u00e9 {}", i)}}));
    document["samples"] = std::move(samples);
    return json::to_compact_json(document);
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "json_parse_bench: %s failed\n", what);
        std::exit(1);
    }
}

}  // namespace

int main() {
    const std::string text = large_document();
    std::printf("document: %zu bytes\n", text.size());
    const double ours =
        kiv::bench::best_seconds(7, [&] { check(json::parse(text).has_value(), "parse"); });
    std::printf("parse: %.1f ms (%.0f MB/s)\n", ours * 1e3, text.size() / ours / 1e6);
#ifdef KIV_BENCH_BASELINE
    const auto [baseline, candidate] = kiv::bench::best_of(
        3,
        [&] {
            check(!nlohmann::ordered_json::parse(text, nullptr, false).is_discarded(), "baseline");
        },
        [&] { check(json::parse(text).has_value(), "parse"); });
    std::printf("previous parser (ordered): %.1f ms\n", baseline * 1e3);
    std::printf("ratio parse / previous parser: %.3f\n", candidate / baseline);
#else
    std::printf("previous parser not installed: no ratio\n");
#endif
    return 0;
}
