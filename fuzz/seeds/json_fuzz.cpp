// Writes a few JSON texts covering every value kind, one per file, into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const char* texts[] = {
        R"({"a": [1, -2, 18446744073709551615, -9223372036854775808, 0.5, -0.0, 1e16, 1.5e-7], "b": {}, "c": []})",
        R"(["\u00e9", "\ud83d\ude00", "\u0001\b\t\n\f\r\"\\/", "\u007f", "caf\u00e9 \u20ac", true, false, null])",
        R"({"schemaVersion": 3, "grid": {"firstLongitude": -180.0, "latitudeStep": -0.25, "wrapLongitude": true}})",
        R"([[[], {}], {"x": [{"y": 1e-300}, 1.7976931348623157e308, 5e-324, 123456789012345680000.0]}])",
    };
    int index = 0;
    const auto write = [&](const std::string& text) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(index++) + ".json";
        std::ofstream(path, std::ios::binary) << text;
    };
    for (const char* text : texts) write(text);
    // Nesting just inside and far beyond the parser's bound.
    write(std::string(1000, '[') + std::string(1000, ']'));
    write(std::string(3000, '[') + std::string(3000, ']'));
    write(R"({"a":{"a":{"a":[{"b":[[{"c":{}}]]}]}}})");
    return 0;
}
