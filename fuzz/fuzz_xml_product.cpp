// The XML metadata product reader: the input is the metadata file, beside
// the tiny images a product of either level names (an L1C image of 4
// bands, L1B VNIR and SWIR images of 3 and 2).  Reading and opening through
// the raster host must end in a product or a reason, and a cube opened
// holds the bands the reader kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "products/product_readers.h"
#include "raster/raster.h"

namespace {

std::string scratch()
{
    static std::string dir;
    if (dir.empty()) {
        char t[] = "/tmp/korvex-fuzz-xml-XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        host_internal_gdal_init();
        GDALDriverH drv = GDALGetDriverByName("GTiff");
        for (auto [name, bands] :
             {std::pair{"SPECTRAL_IMAGE.TIF", 4}, std::pair{"SPECTRAL_IMAGE_VNIR.TIF", 3},
              std::pair{"SPECTRAL_IMAGE_SWIR.TIF", 2}}) {
            const std::string path = dir + "/P-" + name;
            GDALDatasetH ds = GDALCreate(drv, path.c_str(), 3, 2, bands, GDT_Int16, nullptr);
            if (!ds) continue;
            std::vector<int16_t> v(6);
            for (int b = 1; b <= bands; ++b) {
                for (int i = 0; i < 6; ++i) v[size_t(i)] = int16_t(100 * b + i);
                if (GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, 3, 2, v.data(), 3, 2,
                                 GDT_Int16, 0, 0) != CE_None)
                    std::abort();
            }
            GDALClose(ds);
        }
    }
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dir = scratch();
    const std::string xml = dir + "/P-METADATA.XML";
    std::ofstream(xml, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    XmlProduct p;
    std::string refused;
    const bool read = host_read_xml_product(xml.c_str(), &p, &refused);
    HostRaster3d* m = host_raster3d_open_old(xml.c_str());
    if (!m) {
        // A refusal says why, naming the file.
        const std::string why = host_last_error();
        if (why.empty() || (!refused.empty() && why.find(xml) == std::string::npos))
            __builtin_trap();
    } else {
        // A file the reader does not take may still be a raster of another
        // format (the raster library recognises many by their first bytes):
        // that is not the reader's to check.
        if (!read) {
            host_raster3d_close(m);
            return 0;
        }
        // What the reader takes opens with one band per kept band.
        int rows = 0, cols = 0, depths = 0;
        host_raster3d_size(m, &rows, &cols, &depths);
        size_t kept = 0;
        for (const XmlProductBand& b : p.bands) kept += b.overlap ? 0 : 1;
        if (size_t(depths) != kept) __builtin_trap();
        std::vector<float> band(size_t(rows) * size_t(cols));
        for (int z = 0; z < depths; ++z) host_raster3d_read_band_f(m, z, band.data());
        host_raster3d_close(m);
    }
    return 0;
}
