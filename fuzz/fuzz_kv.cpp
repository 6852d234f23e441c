// The key=value metadata reader on arbitrary tool output.  The unit line is
// fixed (an unsupported unit ends the run by design).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    MetadataAnswer answer;
    answer.started = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start + 1);
        if (line.rfind("wavelength_units", 0) != 0) answer.lines.push_back(line);
        start = end + 1;
    }
    answer.lines.push_back("wavelength_units=nm\n");
    std::vector<float> wl(64), fwhm(64);
    HyperMetadata meta;
    parse_metadata_answer(answer, wl.data(), fwhm.data(), 64, &meta);
    return 0;
}
