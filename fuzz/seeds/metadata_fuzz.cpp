// Writes a few valid metadata documents, one per file, into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    // Exactly one argument is required; otherwise it exits with 2 and writes nothing.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // Schema versions 3, 3, 1 and 2. The first has a stepped time axis and a quantized variable.
    // The second has explicit frameOffsets, null scaled surface values, and aerosol, producer and
    // band blocks. The third has firstForecastHour and stepHours. The fourth has an hours list, a
    // 1 x 1 grid and numericId 255. Where offsets or hours are listed, their count equals
    // frameCount (3 and 3), the same equality the fuzz target requires of an accepted record.
    const char* documents[] = {
        R"({"schemaVersion":3,"model":"m","product":"p","runTime":"2025-03-01T06:00:00Z","profile":"web",)"
        R"("time":{"unitSeconds":3600,"firstFrameOffset":0,"frameCount":3,"frameStep":3},)"
        R"("grid":{"width":4,"height":3,"layout":"row-major","rowOrder":"north-to-south",)"
        R"("columnOrder":"west-to-east","firstLongitude":0.0,"firstLatitude":90.0,"longitudeStep":0.25,)"
        R"("latitudeStep":-0.25,"wrapLongitude":false},)"
        R"("variables":[{"numericId":1,"id":"tmp2m","label":"Temperature","unit":"K",)"
        R"("parameter":{"discipline":0,"parameterCategory":0,"parameterNumber":0,"typeOfFirstFixedSurface":103,)"
        R"("scaleFactorOfFirstFixedSurface":0,"scaledValueOfFirstFixedSurface":2},)"
        R"("quantization":{"type":"linear","offset":-40.0,"scale":0.5,"minimumCode":0,"maximumCode":200,"nodataCode":255}}]})",

        R"({"schemaVersion":3,"time":{"unitSeconds":1800,"firstFrameOffset":0,"frameCount":3,"frameOffsets":[0,3,4]},)"
        R"("grid":{"width":2,"height":2},"variables":[)"
        R"({"numericId":1,"id":"aod","parameter":{"discipline":0,"parameterCategory":20,"parameterNumber":102,)"
        R"("typeOfFirstFixedSurface":1,"scaleFactorOfFirstFixedSurface":null,"scaledValueOfFirstFixedSurface":null,)"
        R"("typeOfStatisticalProcessing":0},"producer":{"id":"abc2","version":"1.0"},)"
        R"("aerosol":{"aerosolType":62000,"typeOfSizeInterval":255,"scaleFactorOfFirstSize":null,)"
        R"("scaledValueOfFirstSize":null,"scaleFactorOfSecondSize":null,"scaledValueOfSecondSize":null,)"
        R"("typeOfWavelengthInterval":0,"scaleFactorOfFirstWavelength":9,"scaledValueOfFirstWavelength":545,)"
        R"("scaleFactorOfSecondWavelength":9,"scaledValueOfSecondWavelength":565}},)"
        R"({"numericId":2,"id":"ir","parameter":{"discipline":3,"parameterCategory":1,"parameterNumber":2,)"
        R"("typeOfFirstFixedSurface":1,"scaleFactorOfFirstFixedSurface":null,"scaledValueOfFirstFixedSurface":null},)"
        R"("band":{"satelliteSeries":333,"satelliteNumber":16,"instrumentType":1,)"
        R"("scaleFactorOfCentralWaveNumber":0,"scaledValueOfCentralWaveNumber":96154}}]})",

        R"({"schemaVersion":1,"time":{"firstForecastHour":6,"frameCount":4,"stepHours":6},)"
        R"("grid":{"width":2,"height":2},"variables":[{"numericId":1,"id":"tmp2m"}]})",

        R"({"schemaVersion":2,"time":{"firstForecastHour":0,"frameCount":3,"hours":[0,1,3]},)"
        R"("grid":{"width":1,"height":1},"variables":[{"numericId":255,"id":"x"}]})",
    };
    // Files are named seed0.json to seed3.json in the order of the array.
    int index = 0;
    for (const char* document : documents) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(index++) + ".json";
        // The temporary stream is written in binary mode, so no line ending is translated, and it
        // closes at the end of the statement.
        std::ofstream(path, std::ios::binary) << document;
    }
    return 0;
}
