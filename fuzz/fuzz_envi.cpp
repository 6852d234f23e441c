// ENVI headers through the raster host: the input is the header, the data
// file beside it holds 4096 bytes.  Opening, the size checks and a small
// read must end in a result or a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "raster/raster.h"

namespace {

std::string scratch()
{
    static std::string dir;
    if (dir.empty()) {
        char t[] = "/tmp/korvex-fuzz-envi-XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        std::ofstream(dir + "/cube.img", std::ios::binary) << std::string(4096, '\x01');
    }
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dir = scratch();
    host_internal_gdal_init();
    std::ofstream(dir + "/cube.hdr", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const std::string img = dir + "/cube.img";
    if (HostRaster3d* m = host_raster3d_open_old(img.c_str())) {
        int rows = 0, cols = 0, depths = 0;
        host_raster3d_size(m, &rows, &cols, &depths);
        double v[4];
        if (rows > 0 && cols > 0 && depths > 0)
            host_raster3d_read_block(m, 0, 0, 0, cols < 2 ? cols : 2, 1, 1, v);
        host_raster3d_close(m);
    }
    unlink((img + ".aux.xml").c_str());
    return 0;
}
