// Writes metadata documents into the directory argv[1]: a valid one, the same
// with unknown members of every value kind, and one whose unknown member nests
// beyond the parser's bound.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/bundle_fixture.hpp"
#include "support/json_text.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const kiv::json::Value valid = kiv::testing::metadata_document(
        {.width = 4, .height = 3, .offsets = {0, 1, 3}, .ids = {"tmp2m", "prate"}});
    kiv::json::Value extended = valid;
    extended["extra"] = kiv::testing::json_value(
        R"({"big": 18446744073709551615, "over": 18446744073709551616, "negative": -0,)"
        R"( "float": -0.0, "text": "caf\u00e9 \ud83d\ude00", "list": [[], {}, null, true]})");
    const std::string deep = kiv::json::to_compact_json(valid);
    const std::string nested = deep.substr(0, deep.size() - 1) +
                               ",\"deep\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
    int index = 0;
    for (const std::string& text :
         {kiv::json::to_compact_json(valid), kiv::json::to_compact_json(extended), nested})
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(index++) + ".json",
                      std::ios::binary)
            << text;
    return 0;
}
