// The interleave side file and read-ahead.  Cubes stored by line or by pixel
// pass through a band-sequential float file beside the raster, filled or
// emptied by blocks of rows across all bands; a band can be read on a thread
// of its own while the previous one is computed.
#include "raster/raster_internal.h"

using namespace raster_detail;

namespace raster_detail {

bool pwrite_all(int fd, const void* data, size_t bytes, off_t at)
{
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        ssize_t k = pwrite(fd, p, bytes, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        bytes -= size_t(k);
        at += k;
    }
    return true;
}

void start_writeback(int fd)
{
    if (fd >= 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void start_writeback(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    start_writeback(fd);
    if (fd >= 0) close(fd);
}

}  // namespace raster_detail

namespace {

bool pread_all(int fd, void* data, size_t bytes, off_t at)
{
    char* p = static_cast<char*>(data);
    while (bytes > 0) {
        ssize_t k = pread(fd, p, bytes, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        bytes -= size_t(k);
        at += k;
    }
    return true;
}

}  // namespace

namespace raster_detail {

int anonymous_file(size_t bytes)
{
    // In memory while that leaves at least as much again free: its pages
    // then never go to the disk.
    const long page = sysconf(_SC_PAGESIZE), free_pages = sysconf(_SC_AVPHYS_PAGES);
    if (page > 0 && free_pages > 0 && bytes / size_t(page) < size_t(free_pages) / 2) {
        const int fd = memfd_create("korvex-bands", MFD_CLOEXEC);
        if (fd >= 0) return fd;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvex-bands.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

}  // namespace raster_detail

namespace {

// Memory for one block of rows across all bands when a cube is reordered.
size_t row_block_bytes = size_t(64) << 20;

// Rows per block for `bands` bands of `cols` cells of `cell` bytes: within
// the budget, a multiple of the file's block height where that fits.
int rows_per_block(GDALDatasetH ds, int rows, int cols, int bands, size_t cell)
{
    size_t row_bytes = size_t(cols) * size_t(bands) * cell;
    int n = static_cast<int>(std::max<size_t>(1, row_block_bytes / std::max<size_t>(row_bytes, 1)));
    int bx = 0, by = 0;
    GDALGetBlockSize(GDALGetRasterBand(ds, 1), &bx, &by);
    if (by > 1) n = std::max(by, n / by * by);
    return std::min(n, rows);
}

}  // namespace

namespace raster_detail {

std::vector<HostRaster3d*>& reading_ahead()
{
    static std::vector<HostRaster3d*> v;
    return v;
}

void join_ahead(HostRaster3d* m)
{
    if (!m->ahead.joinable()) return;
    m->ahead.join();
    forget(reading_ahead(), m);
}

}  // namespace raster_detail

void host_internal_set_row_block_bytes(size_t bytes)
{
    row_block_bytes = bytes;
}

namespace {

// Memory for the bands taken out of one pass over a cube stored by pixel.
size_t band_group_bytes = size_t(256) << 20;

}  // namespace

void host_internal_set_band_group_bytes(size_t bytes)
{
    band_group_bytes = bytes;
}

namespace {

// Reads rows [y0, y0 + ny) of band z as floats into out (ny * cols values).
bool read_band_rows(HostRaster3d* m, int z, int y0, int ny, float* out)
{
    GDALRasterBandH band = GDALGetRasterBand(m->ds, z + 1);
    BandConversion c = conversion_of(band);
    const size_t cols = size_t(m->cols);
    CPLErrorReset();
    if (c.direct) {
        if (GDALRasterIO(band, GF_Read, 0, y0, m->cols, ny, out, m->cols, ny, GDT_Float32, 0, 0) !=
            CE_None)
            return false;
        finish_float(c, out, size_t(ny) * cols);
        return true;
    }
    // Through a bounded double scratch, a few rows at a time.
    const int step =
        static_cast<int>(std::max<size_t>(1, (size_t(1) << 16) / std::max<size_t>(cols, 1)));
    std::vector<double> scratch(size_t(std::min(step, ny)) * cols);
    for (int r = 0; r < ny; r += step) {
        int n = std::min(step, ny - r);
        if (GDALRasterIO(band, GF_Read, 0, y0 + r, m->cols, n, scratch.data(), m->cols, n,
                         GDT_Float64, 0, 0) != CE_None)
            return false;
        finish_double(c, scratch.data(), out + size_t(r) * cols, size_t(n) * cols);
    }
    return true;
}

// A cube of native float32 cells stored by line or by pixel in a plain file
// (ENVI, say): its file and layout, so that a block of rows is one read
// instead of one read per line and band.
struct RawCube {
    int fd = -1;
    off_t offset = 0;  // of the first cell
    bool by_pixel = false;
};

// Puts nx cells of `bands` bands stored by pixel in `line` band by band at
// `dst` (bands `plane` cells apart).
void unpack_pixels(const float* line, size_t bands, size_t nx, float* dst, size_t plane)
{
    for (size_t z = 0; z < bands; ++z)
        for (size_t x = 0; x < nx; ++x) dst[plane * z + x] = line[x * bands + z];
}

RawCube raw_cube_of(HostRaster3d* m, int open_flags = O_RDONLY)
{
    RawCube raw;
    GDALDataset::RawBinaryLayout l;
    if (!GDALDataset::FromHandle(m->ds)->GetRawBinaryLayout(l)) return raw;
    const GIntBig cell = sizeof(float), cols = m->cols, bands = m->depths;
    const bool little = std::endian::native == std::endian::little;
    if (l.eDataType != GDT_Float32 || l.bLittleEndianOrder != little ||
        l.osRawFilename.rfind("/vsi", 0) == 0)
        return raw;
    const bool bil = l.eInterleaving == GDALDataset::RawBinaryLayout::Interleaving::BIL &&
                     l.nPixelOffset == cell && l.nBandOffset == cols * cell &&
                     l.nLineOffset == bands * cols * cell;
    const bool bip = l.eInterleaving == GDALDataset::RawBinaryLayout::Interleaving::BIP &&
                     l.nPixelOffset == bands * cell && l.nBandOffset == cell &&
                     l.nLineOffset == cols * bands * cell;
    if (!bil && !bip) return raw;
    raw.fd = open(l.osRawFilename.c_str(), open_flags | O_CLOEXEC);
    raw.offset = static_cast<off_t>(l.nImageOffset);
    raw.by_pixel = bip;
    return raw;
}

}  // namespace

namespace raster_detail {

bool open_raw_bands(HostRaster3d* m, int open_flags)
{
    if (m->raw_tried) return m->raw_fd >= 0;
    m->raw_tried = true;
    GDALDataset::RawBinaryLayout l;
    if (!GDALDataset::FromHandle(m->ds)->GetRawBinaryLayout(l)) return false;
    const GIntBig cell = sizeof(float), cols = m->cols, rows = m->rows, bands = m->depths;
    const bool little = std::endian::native == std::endian::little;
    if (l.eDataType != GDT_Float32 || l.bLittleEndianOrder != little ||
        l.osRawFilename.rfind("/vsi", 0) == 0 || l.nPixelOffset != cell)
        return false;
    const bool bsq =
        l.nLineOffset == cols * cell && (bands == 1 || l.nBandOffset == rows * cols * cell);
    const bool bil =
        bands > 1 && l.nLineOffset == bands * cols * cell && l.nBandOffset == cols * cell;
    if (!bsq && !bil) return false;
    m->raw_fd = open(l.osRawFilename.c_str(), open_flags | O_CLOEXEC);
    m->raw_offset = static_cast<off_t>(l.nImageOffset);
    m->raw_line = static_cast<off_t>(l.nLineOffset);
    m->raw_band = static_cast<off_t>(bsq ? rows * cols * cell : l.nBandOffset);
    return m->raw_fd >= 0;
}

bool raw_band_rows(HostRaster3d* m, int z, int y0, int ny, float* v, bool write)
{
    const size_t cols = size_t(m->cols);
    const off_t first = m->raw_offset + m->raw_band * z + m->raw_line * y0;
    auto move = [&](float* p, size_t n, off_t at) {
        return write ? pwrite_all(m->raw_fd, p, n * sizeof(float), at)
                     : pread_all(m->raw_fd, p, n * sizeof(float), at);
    };
    if (m->raw_line == static_cast<off_t>(cols * sizeof(float)))
        return move(v, size_t(ny) * cols, first);
    for (int y = 0; y < ny; ++y)
        if (!move(v + size_t(y) * cols, cols, first + m->raw_line * y)) return false;
    return true;
}

}  // namespace raster_detail

namespace {

// Reads rows [y0, y0 + ny) of a raw cube, one line of all bands at a time,
// and puts them band by band at `first` (bands `plane` cells apart).  False
// on a short or failed read.
bool read_raw_rows(const RawCube& raw, HostRaster3d* m, int y0, int ny, float* first, size_t plane,
                   std::vector<float>& buf)
{
    const size_t cols = size_t(m->cols), bands = size_t(m->depths);
    buf.resize(cols * bands);
    const float* line = buf.data();
    for (int y = 0; y < ny; ++y) {
        const size_t row = size_t(y0) + size_t(y);
        if (!pread_all(raw.fd, buf.data(), buf.size() * sizeof(float),
                       raw.offset + static_cast<off_t>(row * cols * bands * sizeof(float))))
            return false;
        float* dst = first + size_t(y) * cols;
        if (raw.by_pixel) {
            unpack_pixels(line, bands, cols, dst, plane);
            continue;
        }
        for (size_t z = 0; z < bands; ++z)
            std::memcpy(dst + plane * z, line + z * cols, cols * sizeof(float));
    }
    return true;
}

// Writes rows [y0, y0 + ny) held band by band in `block` (bands n cells
// apart) to a raw cube, one line of all bands at a time.  False (errno
// set) on a failed write.
bool write_raw_rows(const RawCube& raw, HostRaster3d* m, int y0, int ny, const float* block,
                    size_t n)
{
    const size_t cols = size_t(m->cols), bands = size_t(m->depths);
    int failed = 0;
    // The lines are put together and written on all threads, each with a
    // line of its own.
#pragma omp parallel
    {
        std::vector<float> buf(cols * bands);
        float* line = buf.data();
#pragma omp for schedule(dynamic, 2)
        for (int y = 0; y < ny; ++y) {
            for (size_t z = 0; z < bands; ++z) {
                const float* src = block + n * z + size_t(y) * cols;
                if (!raw.by_pixel) {
                    std::memcpy(line + z * cols, src, cols * sizeof(float));
                } else {
                    for (size_t x = 0; x < cols; ++x) line[x * bands + z] = src[x];
                }
            }
            const size_t row = size_t(y0) + size_t(y);
            if (!pwrite_all(raw.fd, line, buf.size() * sizeof(float),
                            raw.offset + static_cast<off_t>(row * cols * bands * sizeof(float)))) {
#pragma omp atomic write
                failed = errno ? errno : EIO;
            }
        }
    }
    if (failed) errno = failed;
    return failed == 0;
}

// An uncompressed GeoTIFF of native float32 cells in tiles or strips
// holding every band by pixel: the file and the block size, so that a block
// is read line by line and put in place without the raster library's
// per-band block cache.
struct RawTiles {
    int fd = -1;
    int bx = 0, by = 0;
};

RawTiles raw_tiles_of(HostRaster3d* m)
{
    RawTiles t;
    GDALRasterBandH b1 = GDALGetRasterBand(m->ds, 1);
    GDALDriverH drv = GDALGetDatasetDriver(m->ds);
    const char* il = GDALGetMetadataItem(m->ds, "INTERLEAVE", "IMAGE_STRUCTURE");
    const char* comp = GDALGetMetadataItem(m->ds, "COMPRESSION", "IMAGE_STRUCTURE");
    char** files = GDALGetFileList(m->ds);
    const std::string path = files && files[0] ? files[0] : "";
    CSLDestroy(files);
    if (!drv || std::string(GDALGetDriverShortName(drv)) != "GTiff" || !il ||
        std::string(il) != "PIXEL" || comp || GDALGetRasterDataType(b1) != GDT_Float32 ||
        path.empty() || path.rfind("/vsi", 0) == 0)
        return t;
    GDALGetBlockSize(b1, &t.bx, &t.by);
    if (t.bx < 1 || t.by < 1) return t;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char order[2] = {0, 0};
    const bool little = std::endian::native == std::endian::little;
    if (fd >= 0 && pread_all(fd, order, 2, 0) && order[0] == (little ? 'I' : 'M') &&
        order[1] == order[0])
        t.fd = fd;
    else if (fd >= 0)
        close(fd);
    return t;
}

// Reads the tiles of rows [y0, y0 + ny) (a whole number of tile rows, or
// the last rows of the cube) and puts them band by band at `first`.  False
// when a tile is missing or not of full size, or a read fails.
bool read_raw_tiles(const RawTiles& t, HostRaster3d* m, int y0, int ny, float* first, size_t plane,
                    std::vector<float>& buf)
{
    const size_t cols = size_t(m->cols), bands = size_t(m->depths);
    const size_t tile_line = size_t(t.bx) * bands;
    buf.resize(tile_line);
    GDALRasterBandH b1 = GDALGetRasterBand(m->ds, 1);
    for (int ty = y0 / t.by; ty * t.by < y0 + ny; ++ty) {
        for (int tx = 0; size_t(tx) * size_t(t.bx) < cols; ++tx) {
            const std::string key = std::to_string(tx) + "_" + std::to_string(ty);
            const char* off = GDALGetMetadataItem(b1, ("BLOCK_OFFSET_" + key).c_str(), "TIFF");
            const char* size = GDALGetMetadataItem(b1, ("BLOCK_SIZE_" + key).c_str(), "TIFF");
            if (!off || !size ||
                std::strtoull(size, nullptr, 10) != tile_line * size_t(t.by) * sizeof(float))
                return false;
            const off_t at = static_cast<off_t>(std::strtoull(off, nullptr, 10));
            const size_t x0 = size_t(tx) * size_t(t.bx);
            const size_t nx = std::min(size_t(t.bx), cols - x0);
            for (int r = 0; r < t.by; ++r) {
                const int y = ty * t.by + r;
                if (y < y0 || y >= y0 + ny) continue;
                if (!pread_all(t.fd, buf.data(), tile_line * sizeof(float),
                               at + static_cast<off_t>(size_t(r) * tile_line * sizeof(float))))
                    return false;
                unpack_pixels(buf.data(), bands, nx, first + size_t(y - y0) * cols + x0, plane);
            }
        }
    }
    return true;
}

#ifdef MADV_POPULATE_WRITE
constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
constexpr int POPULATE_WRITE = 23;
#endif

// The whole pages of [v, v + n), or every page it touches.
std::pair<void*, size_t> pages_of(const float* v, size_t n, bool touched)
{
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t a = reinterpret_cast<uintptr_t>(v), b = reinterpret_cast<uintptr_t>(v + n);
    const uintptr_t lo = (touched ? a : a + page - 1) / page * page;
    const uintptr_t hi = (touched ? b + page - 1 : b) / page * page;
    // The start as an offset from v, so the pointer keeps its origin.
    char* start = reinterpret_cast<char*>(const_cast<float*>(v)) +
                  (static_cast<ptrdiff_t>(lo) - static_cast<ptrdiff_t>(a));
    return {start, hi > lo ? hi - lo : 0};
}

// Fills the side file through a shared mapping: the raster library writes
// each block of rows straight into its band-sequential place, with no
// buffer and no second copy, and the pages of a finished block leave the
// process's memory (the file keeps them).  The space is reserved first, so
// a full disk is an error here rather than a fault while the map is
// written.  False when the file cannot be mapped or a read fails; the side
// file is then rewritten by the copying path.
bool fill_spill_mapped(HostRaster3d* m, const std::vector<BandConversion>& conv, int block)
{
    const size_t cols = size_t(m->cols), plane = size_t(m->rows) * cols;
    const size_t bytes = plane * size_t(m->depths) * sizeof(float);
    if (bytes == 0 || posix_fallocate(m->spill_fd, 0, static_cast<off_t>(bytes)) != 0) return false;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m->spill_fd, 0);
    if (map == MAP_FAILED) return false;
    // No read-around: pages of later blocks must not be brought in early.
    madvise(map, bytes, MADV_RANDOM);
    float* cube = static_cast<float*>(map);
    RawCube raw = raw_cube_of(m);
    RawTiles tiles = raw.fd < 0 ? raw_tiles_of(m) : RawTiles{};
    std::vector<float> buf;
    bool ok = true;
    for (int y0 = 0; y0 < m->rows && ok; y0 += block) {
        const int ny = std::min(block, m->rows - y0);
        const size_t n = size_t(ny) * cols;
        float* first = cube + size_t(y0) * cols;
        // Each band's part of the block is made present with one call
        // instead of one page fault per page (no-op before Linux 5.14).
        for (int z = 0; z < m->depths; ++z) {
            const auto [at, len] = pages_of(first + plane * size_t(z), n, true);
            madvise(at, len, POPULATE_WRITE);
        }
        if (raw.fd >= 0 && !read_raw_rows(raw, m, y0, ny, first, plane, buf)) {
            // Left to the raster library, which reports what is wrong.
            close(raw.fd);
            raw.fd = -1;
        }
        if (tiles.fd >= 0 && !read_raw_tiles(tiles, m, y0, ny, first, plane, buf)) {
            close(tiles.fd);
            tiles.fd = -1;
        }
        if (raw.fd < 0 && tiles.fd < 0) {
            CPLErrorReset();
            ok = GDALDatasetRasterIO(m->ds, GF_Read, 0, y0, m->cols, ny, first, m->cols, ny,
                                     GDT_Float32, m->depths, nullptr, sizeof(float),
                                     static_cast<GSpacing>(cols * sizeof(float)),
                                     static_cast<GSpacing>(plane * sizeof(float))) == CE_None;
        }
        for (int z = 0; ok && z < m->depths; ++z) {
            float* v = first + plane * size_t(z);
            finish_float(conv[size_t(z)], v, n);
            // Whole pages of this block leave the resident set.
            const auto [at, len] = pages_of(v, n, false);
            if (len > 0) madvise(at, len, MADV_DONTNEED);
        }
    }
    if (raw.fd >= 0) close(raw.fd);
    if (tiles.fd >= 0) close(tiles.fd);
    munmap(map, bytes);
    return ok;
}

// Copies an interleaved input cube into the band-sequential side file, by
// blocks of rows across all bands: through a mapping when it can, else by
// copying.  False (side file closed) on failure; the caller then reads band
// by band.
bool fill_spill(HostRaster3d* m)
{
    m->spill_fd =
        anonymous_file(size_t(m->rows) * size_t(m->cols) * size_t(m->depths) * sizeof(float));
    if (m->spill_fd < 0) return false;
    const size_t cols = size_t(m->cols), plane = size_t(m->rows) * cols;
    std::vector<BandConversion> conv(size_t(m->depths));
    bool all_direct = true;
    for (int z = 0; z < m->depths; ++z) {
        conv[size_t(z)] = conversion_of(GDALGetRasterBand(m->ds, z + 1));
        all_direct = all_direct && conv[size_t(z)].direct;
    }
    const size_t cell = all_direct ? sizeof(float) : sizeof(double);
    const int block = rows_per_block(m->ds, m->rows, m->cols, m->depths, cell);
    // The raster library's cache must hold one block row of a tiled file so
    // each of its blocks is decoded once.  Blocks of one line are each read
    // once: the cache is kept small, or it would keep the whole cube on its
    // way through.
    int bx = 0, by = 0;
    GDALGetBlockSize(GDALGetRasterBand(m->ds, 1), &bx, &by);
    const int64_t cache_before = GDALGetCacheMax64();
    const int64_t block_row =
        static_cast<int64_t>(2 * size_t(block) * cols * size_t(m->depths) * cell);
    GDALSetCacheMax64(by > 1 ? std::max(cache_before, block_row)
                             : std::min(cache_before, int64_t{16} << 20));
    if (all_direct && fill_spill_mapped(m, conv, block)) {
        GDALSetCacheMax64(cache_before);
        return true;
    }
    std::vector<float> fbuf(size_t(block) * cols * size_t(m->depths));
    std::vector<double> dbuf(all_direct ? 0 : fbuf.size());
    bool ok = true;
    for (int y0 = 0; y0 < m->rows && ok; y0 += block) {
        const int ny = std::min(block, m->rows - y0);
        const size_t n = size_t(ny) * cols;
        CPLErrorReset();
        if (all_direct) {
            ok = GDALDatasetRasterIO(m->ds, GF_Read, 0, y0, m->cols, ny, fbuf.data(), m->cols, ny,
                                     GDT_Float32, m->depths, nullptr, 0, 0,
                                     static_cast<GSpacing>(n * sizeof(float))) == CE_None;
            for (int z = 0; ok && z < m->depths; ++z)
                finish_float(conv[size_t(z)], fbuf.data() + n * size_t(z), n);
        } else {
            ok = GDALDatasetRasterIO(m->ds, GF_Read, 0, y0, m->cols, ny, dbuf.data(), m->cols, ny,
                                     GDT_Float64, m->depths, nullptr, 0, 0,
                                     static_cast<GSpacing>(n * sizeof(double))) == CE_None;
            for (int z = 0; ok && z < m->depths; ++z)
                finish_double(conv[size_t(z)], dbuf.data() + n * size_t(z),
                              fbuf.data() + n * size_t(z), n);
        }
        for (int z = 0; ok && z < m->depths; ++z)
            ok = pwrite_all(
                m->spill_fd, fbuf.data() + n * size_t(z), n * sizeof(float),
                static_cast<off_t>((plane * size_t(z) + size_t(y0) * cols) * sizeof(float)));
    }
    GDALSetCacheMax64(cache_before);
    if (!ok) {
        close(m->spill_fd);
        m->spill_fd = -1;
    }
    return ok;
}

// The runs of whole pixels of an uncompressed pixel-interleaved GeoTIFF of
// float32 cells in the machine's byte order: a line of each tile or strip,
// without the padding cells of the last column of tiles.  Empty when a
// block is missing or not of its full size.
std::vector<HostRaster3d::PixelRun> tile_runs(HostRaster3d* m, const RawTiles& t)
{
    std::vector<HostRaster3d::PixelRun> runs;
    const size_t bands = size_t(m->depths);
    const size_t tile_line = size_t(t.bx) * bands * sizeof(float);
    GDALRasterBandH b1 = GDALGetRasterBand(m->ds, 1);
    for (int ty = 0; ty * t.by < m->rows; ++ty)
        for (int tx = 0; tx * t.bx < m->cols; ++tx) {
            const std::string key = std::to_string(tx) + "_" + std::to_string(ty);
            const char* off = GDALGetMetadataItem(b1, ("BLOCK_OFFSET_" + key).c_str(), "TIFF");
            const char* size = GDALGetMetadataItem(b1, ("BLOCK_SIZE_" + key).c_str(), "TIFF");
            // The last strip may stop at the raster's last line.
            const int lines = std::min(t.by, m->rows - ty * t.by);
            if (!off || !size || std::strtoull(size, nullptr, 10) < tile_line * size_t(lines))
                return {};
            const off_t at = static_cast<off_t>(std::strtoull(off, nullptr, 10));
            const int x0 = tx * t.bx, nx = std::min(t.bx, m->cols - x0);
            for (int r = 0; r < lines; ++r)
                runs.push_back(
                    {at + static_cast<off_t>(size_t(r) * tile_line), ty * t.by + r, x0, nx});
        }
    return runs;
}

// Opens a cube of float32 cells stored by pixel in a plain file for reading
// by groups of bands, once; false when it is stored otherwise or a band
// needs more than its cells (a scale, an offset).
bool open_pixel_groups(HostRaster3d* m)
{
    if (m->pix_tried) return m->pix_fd >= 0;
    m->pix_tried = true;
    for (int z = 0; z < m->depths; ++z)
        if (!conversion_of(GDALGetRasterBand(m->ds, z + 1)).direct) return false;
    const off_t line = static_cast<off_t>(size_t(m->cols) * size_t(m->depths) * sizeof(float));
    RawCube raw = raw_cube_of(m);
    if (raw.fd >= 0 && !raw.by_pixel) {
        close(raw.fd);
        return false;
    }
    if (raw.fd >= 0) {
        m->pix_fd = raw.fd;
        for (int y = 0; y < m->rows; ++y)
            m->pix_runs.push_back({raw.offset + line * y, y, 0, m->cols});
        return true;
    }
    RawTiles tiles = raw_tiles_of(m);
    if (tiles.fd < 0) return false;
    m->pix_runs = tile_runs(m, tiles);
    if (m->pix_runs.empty()) {
        close(tiles.fd);
        return false;
    }
    m->pix_fd = tiles.fd;
    return true;
}

// Takes bands [z0, z0 + n) out of one pass over the pixel runs, into
// m->group, on all threads: each run is read into a buffer of its own and
// its cells put band by band.  False (errno set) on a short or failed read.
bool fill_pixel_group(HostRaster3d* m, int z0, int n)
{
    const size_t cols = size_t(m->cols), bands = size_t(m->depths);
    const size_t plane = size_t(m->rows) * cols;
    m->group.resize(size_t(n) * plane);
    m->group_z0 = -1;
    float* group = m->group.data();
    const std::vector<HostRaster3d::PixelRun>& runs = m->pix_runs;
    const int64_t count = static_cast<int64_t>(runs.size());
    int failed = 0;
#pragma omp parallel
    {
        std::vector<float> cells;
#pragma omp for schedule(dynamic, 4)
        for (int64_t k = 0; k < count; ++k) {
            const HostRaster3d::PixelRun& run = runs[size_t(k)];
            const size_t nx = size_t(run.nx);
            cells.resize(nx * bands);
            if (!pread_all(m->pix_fd, cells.data(), cells.size() * sizeof(float), run.at)) {
#pragma omp atomic write
                failed = errno ? errno : EIO;
                continue;
            }
            const float* src = cells.data() + z0;
            float* dst = group + size_t(run.y) * cols + size_t(run.x0);
            for (int j = 0; j < n; ++j, ++src, dst += plane)
                for (size_t x = 0; x < nx; ++x) dst[x] = src[x * bands];
        }
    }
    if (failed) {
        errno = failed;
        return false;
    }
    for (int j = 0; j < n; ++j)
        finish_float(conversion_of(GDALGetRasterBand(m->ds, z0 + j + 1)), group + size_t(j) * plane,
                     plane);
    m->group_z0 = z0;
    m->group_n = n;
    return true;
}

// Band z of a cube read by groups of bands: from the group that holds it,
// else from a new group starting at z.  False when the file cannot give it.
bool read_pixel_group_band(HostRaster3d* m, int z, float* out)
{
    const size_t plane = size_t(m->rows) * size_t(m->cols);
    if (m->group_z0 < 0 || z < m->group_z0 || z >= m->group_z0 + m->group_n) {
        const size_t fit = band_group_bytes / std::max<size_t>(plane * sizeof(float), 1);
        const int n =
            static_cast<int>(std::min<size_t>(std::max<size_t>(fit, 1), size_t(m->depths - z)));
        if (!fill_pixel_group(m, z, n)) {
            std::vector<float>().swap(m->group);
            m->group_z0 = -1;
            return false;
        }
    }
    std::memcpy(out, m->group.data() + size_t(z - m->group_z0) * plane, plane * sizeof(float));
    return true;
}

int read_band_now(HostRaster3d* m, int z, float* out)
{
    const size_t plane = size_t(m->rows) * size_t(m->cols);
    // A band of a plain float32 file stored by band or by line: read into
    // `out` (one read, or one per line), past the raster library's block
    // cache and without a side file.  What the reads cannot give goes
    // through the raster library, which names the problem.
    if ((m->interleave == HOST_INTERLEAVE_BAND || m->interleave == HOST_INTERLEAVE_LINE) &&
        m->spill_fd < 0 && open_raw_bands(m, O_RDONLY)) {
        const BandConversion c = conversion_of(GDALGetRasterBand(m->ds, z + 1));
        if (c.direct && raw_band_rows(m, z, 0, m->rows, out, false)) {
            finish_float(c, out, plane);
            return 0;
        }
    }
    // A plain float32 file stored by pixel: bands taken out a group at a
    // time, past the raster library and without a side file.
    if (m->interleave == HOST_INTERLEAVE_PIXEL && m->spill_fd < 0 && open_pixel_groups(m)) {
        if (read_pixel_group_band(m, z, out)) return 0;
        // Left to the raster library, which reports what is wrong.
        close(m->pix_fd);
        m->pix_fd = -1;
    }
    if (m->interleave != HOST_INTERLEAVE_BAND && !m->spill_tried) {
        m->spill_tried = true;
        fill_spill(m);
    }
    if (m->spill_fd >= 0 && pread_all(m->spill_fd, out, plane * sizeof(float),
                                      static_cast<off_t>(plane * size_t(z) * sizeof(float))))
        return 0;
    if (!read_band_rows(m, z, 0, m->rows, out)) {
        set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                       gdal_reason(host_tr("read error")).c_str()));
        return -1;
    }
    return 0;
}

}  // namespace

int host_raster3d_read_band_f(HostRaster3d* m, int z, float* out)
{
    if (!m || !m->ds || m->is_new || !out || z < 0 || z >= m->depths) {
        set_error(host_tr("band outside the raster"));
        return -1;
    }
    join_ahead(m);
    if (m->ahead_z == z) {
        m->ahead_z = -1;
        if (m->ahead_rc != 0) {
            set_error(m->ahead_error);
            return -1;
        }
        std::memcpy(out, m->ahead_values.data(), m->ahead_values.size() * sizeof(float));
        return 0;
    }
    return read_band_now(m, z, out);
}

void host_raster3d_read_ahead(HostRaster3d* m, int z)
{
    if (!m || !m->ds || m->is_new || z < 0 || z >= m->depths) return;
    join_ahead(m);
    m->ahead_values.resize(size_t(m->rows) * size_t(m->cols));
    m->ahead_z = z;
    m->ahead_rc = 0;
    m->ahead_error.clear();
    reading_ahead().push_back(m);
    m->ahead = std::thread([m, z] {
        m->ahead_rc = read_band_now(m, z, m->ahead_values.data());
        if (m->ahead_rc != 0) m->ahead_error = host_last_error();
    });
}

namespace raster_detail {

void open_output_spill(HostRaster3d* m)
{
    const size_t bytes = size_t(m->rows) * size_t(m->cols) * size_t(m->depths) * sizeof(float);
    const long page = sysconf(_SC_PAGESIZE), free_pages = sysconf(_SC_AVPHYS_PAGES);
    if (page > 0 && free_pages > 0 && bytes / size_t(page) < size_t(free_pages) / 2) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            m->spill_mem = static_cast<float*>(p);
            m->spill_bytes = bytes;
            return;
        }
    }
    m->spill_fd = anonymous_file(bytes);
}

void put_spill_band(HostRaster3d* m, int z, const float* values)
{
    const int64_t plane = int64_t(m->rows) * int64_t(m->cols);
    float* dst = m->spill_mem + plane * z;
    const float nan = std::numeric_limits<float>::quiet_NaN();
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < plane; ++i) dst[i] = std::isfinite(values[i]) ? values[i] : nan;
}

bool drain_spill(HostRaster3d* m)
{
    const size_t cols = size_t(m->cols), plane = size_t(m->rows) * cols;
    const int block = rows_per_block(m->ds, m->rows, m->cols, m->depths, sizeof(float));
    // Bands kept in memory are taken from there; from the side file they
    // pass through a block of rows across all bands.
    std::vector<float> buf(m->spill_mem ? 0 : size_t(block) * cols * size_t(m->depths));
    if (m->spill_mem)
        for (int z = 0; z < m->depths; ++z)
            if (!m->written[size_t(z)])
                std::fill_n(m->spill_mem + plane * size_t(z), plane,
                            std::numeric_limits<float>::quiet_NaN());
    // A plain float32 file stored by line or by pixel is written a line of
    // all bands at a time, past the raster library.
    RawCube raw = m->envi && m->type != HOST_CUBE_INT16 ? raw_cube_of(m, O_WRONLY) : RawCube{};
    for (int y0 = 0; y0 < m->rows; y0 += block) {
        const int ny = std::min(block, m->rows - y0);
        const size_t n = size_t(ny) * cols;
        // The block's first cell and the cells from one band to the next.
        const float* first = m->spill_mem ? m->spill_mem + size_t(y0) * cols : buf.data();
        const size_t stride = m->spill_mem ? plane : n;
        for (int z = 0; z < m->depths && !m->spill_mem; ++z) {
            float* dst = buf.data() + n * size_t(z);
            if (!m->written[size_t(z)]) {
                std::fill(dst, dst + n, std::numeric_limits<float>::quiet_NaN());
            } else if (!pread_all(m->spill_fd, dst, n * sizeof(float),
                                  static_cast<off_t>((plane * size_t(z) + size_t(y0) * cols) *
                                                     sizeof(float)))) {
                set_error(
                    host_internal_format("%s: %s", m->file.name.c_str(), std::strerror(errno)));
                if (raw.fd >= 0) close(raw.fd);
                return false;
            }
        }
        if (raw.fd >= 0) {
            if (!write_raw_rows(raw, m, y0, ny, first, stride)) {
                set_error(
                    host_internal_format("%s: %s", m->file.name.c_str(), std::strerror(errno)));
                close(raw.fd);
                return false;
            }
            start_writeback(raw.fd);
            continue;
        }
        CPLErrorReset();
        CPLErr e;
        if (m->type == HOST_CUBE_INT16) {
            std::vector<int16_t> cells(n * size_t(m->depths));
            for (size_t z = 0; z < size_t(m->depths); ++z)
                for (size_t i = 0; i < n; ++i) cells[z * n + i] = to_int16(first[z * stride + i]);
            e = GDALDatasetRasterIO(m->ds, GF_Write, 0, y0, m->cols, ny, cells.data(), m->cols, ny,
                                    GDT_Int16, m->depths, nullptr, 0, 0,
                                    static_cast<GSpacing>(n * sizeof(int16_t)));
        } else {
            e = GDALDatasetRasterIO(m->ds, GF_Write, 0, y0, m->cols, ny, const_cast<float*>(first),
                                    m->cols, ny, GDT_Float32, m->depths, nullptr, 0, 0,
                                    static_cast<GSpacing>(stride * sizeof(float)));
        }
        if (e != CE_None) {
            set_error(host_internal_format("%s: %s", m->file.name.c_str(),
                                           gdal_reason(host_tr("write error")).c_str()));
            return false;
        }
    }
    if (raw.fd >= 0 && close(raw.fd) != 0) {
        set_error(host_internal_format("%s: %s", m->file.name.c_str(), std::strerror(errno)));
        return false;
    }
    for (int z = 0; z < m->depths; ++z) m->written[size_t(z)] = 1;
    return true;
}

}  // namespace raster_detail
