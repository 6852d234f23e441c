// mervane's documents: bounded parse, merge over raster facts, and the
// key=value and indented forms it prints.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mervane/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    json doc;
    // mervane takes documents that parse to an object, and refuses the rest.
    if (parse_document(std::string(reinterpret_cast<const char*>(data), size), &doc) != DOC_OK ||
        !doc.is_object())
        return 0;
    json base = {{"bands", {{"wavelength", {400.0, 500.0}}}}, {"wavelength_units", "nm"}};
    deep_merge(base, doc);
    (void)kv_lines("", base);
    (void)dump_text(base, 2);
    return 0;
}
