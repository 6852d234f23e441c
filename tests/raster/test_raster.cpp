// Region and raster round trips through GeoTIFF and ENVI.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <gdal.h>
#include <gdal_rat.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "raster/raster.h"
#include "support/kit.h"

namespace {

using kit::GT;
using kit::listing;
using kit::remove_tree;

std::string make_dir()
{
    return kit::scratch_dir("host");
}

// A reference raster with a UTM georeferencing.
void make_reference(const std::string& path, int rows, int cols, int epsg = 32633,
                    const double* gt = GT)
{
    // This has to run first, because GDAL finds no driver by name until its drivers are
    // registered.
    host_internal_gdal_init();
    kit::write_georeferenced(path, rows, cols, 1, epsg, gt);
}

// A NaN never compares equal to itself, so two NaNs are accepted as a match here. Other values
// must be exactly equal, with no tolerance.
bool same_nan(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

}  // namespace

TEST(HostRegion, FromProjectedAndGeographicMaps)
{
    std::string dir = make_dir();
    make_reference(dir + "/utm.tif", 3, 4);
    RasterGrid r = host_grid_of_map((dir + "/utm.tif").c_str());
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.rows, 3);
    EXPECT_EQ(r.cols, 4);
    EXPECT_DOUBLE_EQ(r.ew_res, 30.0);
    EXPECT_DOUBLE_EQ(r.ns_res, 30.0);

    // 0.001 degree at latitude 60: about 111.4 m north-south, 55.8 m east-west.
    const double geo[6] = {10.0, 0.001, 0.0, 60.0005, 0.0, -0.001};
    // One cell of 0.001 degree whose top edge lies at 60.0005, so its centre is at latitude 60
    // exactly.
    make_reference(dir + "/geo.tif", 1, 1, 4326, geo);
    r = host_grid_of_map((dir + "/geo.tif").c_str());
    // The tolerance tells the ellipsoid from a sphere. With the equatorial radius a sphere gives
    // 111.32 m and 55.66 m, both further than 0.05 m from the expected lengths.
    EXPECT_NEAR(r.ns_res, 111.41, 0.05);
    EXPECT_NEAR(r.ew_res, 55.80, 0.05);
    remove_tree(dir);
}

TEST(HostRaster3d, RoundTripThroughGeotiffAndEnvi)
{
    std::string dir = make_dir();
    make_reference(dir + "/ref.tif", 3, 4);
    OutputSpec target;
    // The grid read back from the reference carries its georeferencing into the new cube, which is
    // why the transform and EPSG code can be compared with those of the reference at the end of
    // the loop.
    target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    const int rows = 3, cols = 4, depths = 3;
    for (const char* name : {"cube.tif", "cube.img", "cube"}) {
        std::string path = dir + "/" + name;
        HostRaster3d* m = host_raster3d_open_new(path.c_str(), rows, cols, depths, target);
        ASSERT_NE(m, nullptr) << host_last_error();
        // Slice 0 by cells in pixel-major order, slice 1 as a whole band,
        // slice 2 left unwritten.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                // The digits name the cell: row 2, column 3 holds 23.25. Swapped rows and columns
                // would therefore show up as a wrong value, and 0.25 is exact in binary, so the
                // values can be compared without a tolerance.
                double v = y * 10 + x + 0.25;
                if (x == 1 && y == 1) v = NAN;
                // Infinity is written on purpose. It is expected back as NaN, just like the NaN of
                // the line before.
                if (x == 2 && y == 2) v = INFINITY;
                // The cell is addressed as x, y, z, while the cube was opened with rows before
                // columns. With 3 rows and 4 columns, mixing up the two orders would leave the
                // cube.
                ASSERT_EQ(host_raster3d_put_value(m, x, y, 0, v), 0);
            }
        // The fill value is far below the smallest float32, so it would turn into 0 if a step on
        // the way narrowed the cells to single precision.
        std::vector<double> band(rows * cols, -1.5e-300);
        // Index 5 of a 4-column band is row 1, column 1. It must come back as NaN, which the read
        // loop checks with the same index.
        band[5] = -INFINITY;
        ASSERT_EQ(host_raster3d_write_band(m, 1, band.data()), 0);
        // The map must not be found under its final name until it is closed, so a reader never
        // meets a half-written cube.
        EXPECT_FALSE(host_raster3d_find(path.c_str())) << "visible before close: " << name;
        ASSERT_EQ(host_raster3d_close(m), 0) << host_last_error();

        HostRaster3d* r = host_raster3d_open_old(path.c_str());
        ASSERT_NE(r, nullptr) << host_last_error();
        int rr, cc, dd;
        host_raster3d_size(r, &rr, &cc, &dd);
        EXPECT_EQ(rr, rows);
        EXPECT_EQ(cc, cols);
        EXPECT_EQ(dd, depths);
        // The block comes back slice by slice, then row by row, with x fastest: cell (x, y, z) is
        // at z * rows * cols + y * cols + x.
        std::vector<double> got(rows * cols * depths);
        ASSERT_EQ(host_raster3d_read_block(r, 0, 0, 0, cols, rows, depths, got.data()), 0);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                double want = (x == 1 && y == 1) || (x == 2 && y == 2) ? NAN : y * 10 + x + 0.25;
                EXPECT_TRUE(same_nan(got[y * cols + x], want)) << name << " " << x << "," << y;
                double want1 = y * cols + x == 5 ? NAN : -1.5e-300;
                EXPECT_TRUE(same_nan(got[rows * cols + y * cols + x], want1)) << name;
                // A slice that was never written has to read as NaN, not as zeros.
                EXPECT_TRUE(std::isnan(got[2 * rows * cols + y * cols + x])) << name;
            }
        // A sub-block, x fastest.
        double sub[4];
        // The arguments are the start x, y, z and then the extent in x, y, z. This block covers
        // columns 2 to 3 of rows 1 to 2, so its third value is the cell at (2, 2) that was written
        // as infinity.
        ASSERT_EQ(host_raster3d_read_block(r, 2, 1, 0, 2, 2, 1, sub), 0);
        EXPECT_EQ(sub[0], 12.25);
        EXPECT_EQ(sub[1], 13.25);
        EXPECT_TRUE(std::isnan(sub[2]));
        EXPECT_EQ(sub[3], 23.25);
        // Two columns starting at column 3 would reach column 4 of a 4-column cube. Such a block
        // is refused as a whole, not clipped to the part that exists.
        EXPECT_EQ(host_raster3d_read_block(r, 3, 0, 0, 2, 1, 1, sub), -1);
        host_raster3d_close(r);

        // The file is opened once more with GDAL itself, so that georeferencing and cell type are
        // checked independently of the host reader.
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        double gt[6];
        ASSERT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(gt[i], GT[i]) << name;
        EXPECT_NE(std::string(GDALGetProjectionRef(ds)).find("32633"), std::string::npos) << name;
        EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(ds, 1)), GDT_Float64);
        GDALClose(ds);
    }
    EXPECT_TRUE(listing(dir).count("cube.hdr"));
    // Names with .part- in them would be leftovers of unfinished outputs. After the closes above
    // none may remain in the directory.
    for (const std::string& f : listing(dir)) EXPECT_EQ(f.find(".part-"), std::string::npos) << f;
    remove_tree(dir);
}

TEST(HostRaster3d, CellBuffersSpillAndResumeInAnyOrder)
{
    std::string dir = make_dir();
    make_reference(dir + "/ref.tif", 5, 6);
    OutputSpec target;
    target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    // Room for one slice only, so pixel-major puts keep writing slices out
    // and reading them back.
    host_internal_set_put_buffer_limit(5 * 6 * sizeof(double));
    std::string path = dir + "/spill.tif";
    HostRaster3d* m = host_raster3d_open_new(path.c_str(), 5, 6, 4, target);
    ASSERT_NE(m, nullptr);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            for (int z = 0; z < 4; ++z)
                ASSERT_EQ(host_raster3d_put_value(m, x, y, z, z * 100 + y * 6 + x), 0);
    ASSERT_EQ(host_raster3d_close(m), 0);
    // The limit is not tied to a cube handle, so it is raised again to 256 MiB here. Otherwise
    // later tests in the same process would run with room for 240 bytes.
    host_internal_set_put_buffer_limit(size_t(256) << 20);
    HostRaster3d* r = host_raster3d_open_old(path.c_str());
    ASSERT_NE(r, nullptr);
    std::vector<double> got(5 * 6 * 4);
    ASSERT_EQ(host_raster3d_read_block(r, 0, 0, 0, 6, 5, 4, got.data()), 0);
    // A slice has 30 cells, so i / 30 is the slice and i % 30 the cell in it. For i = 95 that is
    // slice 3, cell 5, written as 305.
    for (int i = 0; i < 5 * 6 * 4; ++i) EXPECT_EQ(got[i], (i / 30) * 100 + i % 30) << i;
    host_raster3d_close(r);
    remove_tree(dir);
}

TEST(HostRaster2d, RoundTripWithNodataAndCategories)
{
    std::string dir = make_dir();
    make_reference(dir + "/ref.tif", 2, 3);
    OutputSpec target;
    target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    for (const char* ext : {".tif", ".img"}) {
        std::string ipath = dir + "/quality" + ext, fpath = dir + "/dasf" + ext;
        // The size and georeferencing of both rasters come from the same grid; the integer and the
        // float raster stay open side by side, and their rows are written in turn.
        HostRaster2d* q = host_raster2d_open_new(ipath.c_str(), HOST_INT32, target.grid);
        HostRaster2d* f = host_raster2d_open_new(fpath.c_str(), HOST_FLOAT32, target.grid);
        ASSERT_NE(q, nullptr);
        ASSERT_NE(f, nullptr);
        // The nodata constant in row 0 must read back as NaN, while -7 is an ordinary value: being
        // negative does not make a cell nodata.
        const int32_t irow[2][3] = {{0, 1, HOST_INT32_NODATA}, {2, 15, -7}};
        const float frow[2][3] = {{0.5f, NAN, 1.0f}, {INFINITY, -0.25f, 3.0e30f}};
        for (int y = 0; y < 2; ++y) {
            // The row calls take no row number. Each one fills the next row from the top, so the
            // order of the calls decides where the data lands.
            ASSERT_EQ(host_raster2d_write_row_i(q, irow[y]), 0);
            ASSERT_EQ(host_raster2d_write_row_f(f, frow[y]), 0);
        }
        EXPECT_EQ(host_raster2d_write_row_f(f, frow[0]), -1);  // past the last row
        // The categories are given while the raster is still open for writing. They pair a cell
        // value with a label, and the GDAL checks below look for them in the finished file.
        ASSERT_EQ(host_raster2d_set_categories(q, "Quality bits",
                                               {{0, "clear"}, {1, "cloud"}, {2, "shadow"}}),
                  0);
        ASSERT_EQ(host_raster2d_close(q), 0) << host_last_error();
        ASSERT_EQ(host_raster2d_close(f), 0) << host_last_error();

        double row[3];
        // Integer cells are also read into doubles, which hold an int32 exactly and leave NaN free
        // to stand for nodata.
        HostRaster2d* r = host_raster2d_open_old(ipath.c_str(), target.grid);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(host_raster2d_read_row(r, 0, row), 0);
        EXPECT_EQ(row[0], 0);
        EXPECT_EQ(row[1], 1);
        EXPECT_TRUE(std::isnan(row[2]));
        ASSERT_EQ(host_raster2d_read_row(r, 1, row), 0);
        EXPECT_EQ(row[2], -7);
        // The raster has rows 0 and 1, so asking for row 2 must return -1.
        EXPECT_EQ(host_raster2d_read_row(r, 2, row), -1);
        host_raster2d_close(r);
        r = host_raster2d_open_old(fpath.c_str(), target.grid);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(host_raster2d_read_row(r, 1, row), 0);
        EXPECT_TRUE(std::isnan(row[0]));
        EXPECT_EQ(row[1], -0.25);
        // The float nearest to 3e30 is not the double nearest to 3e30, so the expected value goes
        // through float as well. A plain 3.0e30 would not compare equal.
        EXPECT_EQ(row[2], double(3.0e30f));
        host_raster2d_close(r);

        GDALDatasetH ds = GDALOpen(ipath.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        GDALRasterBandH b = GDALGetRasterBand(ds, 1);
        EXPECT_EQ(GDALGetRasterDataType(b), GDT_Int32);
        GDALRasterAttributeTableH rat = GDALGetDefaultRAT(b);
        ASSERT_NE(rat, nullptr) << ext;
        ASSERT_EQ(GDALRATGetRowCount(rat), 3);
        // The arguments are row, then column, both from 0: the third entry of the table and its
        // second column, which holds the label.
        EXPECT_STREQ(GDALRATGetValueAsString(rat, 2, 1), "shadow");
        // The list belongs to the dataset and must not be freed here. It is indexed by cell value,
        // so names[1] is the label given for value 1.
        char** names = GDALGetRasterCategoryNames(b);
        ASSERT_NE(names, nullptr) << ext;
        EXPECT_STREQ(names[1], "cloud");
        double gt[6];
        ASSERT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
        EXPECT_DOUBLE_EQ(gt[0], GT[0]);
        GDALClose(ds);
    }
    remove_tree(dir);
}

TEST(HostRaster2d, SizeDifferentFromRegionIsFatal)
{
    std::string dir = make_dir();
    make_reference(dir + "/ref.tif", 3, 4);
    make_reference(dir + "/small.tif", 2, 4);
    OutputSpec target;
    target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    // The call ends the process, so EXPECT_EXIT runs it in a child and the test itself carries on
    // to the clean-up. The pattern asks for the size of the file first and that of the region
    // second.
    EXPECT_EXIT(host_raster2d_open_old((dir + "/small.tif").c_str(), target.grid),
                testing::ExitedWithCode(1),
                "ERROR: .*small.tif.* 2 rows x 4 columns .* 3 rows x 4 columns");
    remove_tree(dir);
}

TEST(HostRaster, BadInputsGiveReasons)
{
    std::string dir = make_dir();
    std::ofstream(dir + "/notes.txt") << "not a raster\n";
    // The bytes after caf do not form valid UTF-8. The open has to fail with the ordinary reason
    // for a missing file and not stumble over the encoding.
    std::string bad_utf8 = dir + "/caf\xe9\xff.tif";
    // With 5000 characters the name exceeds the Linux limits of 255 bytes for a file name and 4096
    // for a path.
    std::string longname = dir + "/" + std::string(5000, 'a') + ".tif";
    // A pipe would block the reader for ever; complex cells have no radiance meaning.
    ASSERT_EQ(mkfifo((dir + "/fifo.tif").c_str(), 0600), 0);
    host_internal_gdal_init();
    // Closing the new dataset is what writes it to disk, so a real GeoTIFF is there when the loop
    // below tries to open it.
    GDALClose(GDALCreate(GDALGetDriverByName("GTiff"), (dir + "/complex.tif").c_str(), 2, 2, 1,
                         GDT_CFloat32, nullptr));
    struct Case {
        std::string name;
        const char* reason;
    };
    const Case cases[] = {
        {dir, "directory"},
        {dir + "/missing.tif", "No such file"},
        {dir + "/notes.txt", ""},
        {bad_utf8, "No such file"},
        {longname, "too long"},
        {"", "empty"},
        {dir + "/fifo.tif", "not a regular file"},
        {dir + "/complex.tif", "complex cells"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_raster3d_open_old(c.name.c_str()), nullptr) << c.name.substr(0, 80);
        // The message is copied into a string before the next host calls, which may replace it.
        // The name printed with the check above is cut to 80 characters because one of the cases
        // is 5000 long.
        std::string why = host_last_error();
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_FALSE(host_raster3d_find(c.name.c_str()));
        // An input that cannot be opened gives a null pointer, so the caller can go on. A readable
        // raster of the wrong size ends the process instead, as SizeDifferentFromRegionIsFatal
        // shows.
        EXPECT_EQ(host_raster2d_open_old(c.name.c_str(), RasterGrid{}), nullptr);
    }
    // A non-raster file is never removed as if it were a map.
    EXPECT_LT(host_raster3d_remove((dir + "/notes.txt").c_str()), 0);
    EXPECT_TRUE(listing(dir).count("notes.txt"));
    // Removing a map that does not exist counts as success, unlike the refusal above, which is
    // negative and leaves the file in place.
    EXPECT_EQ(host_raster3d_remove((dir + "/missing.tif").c_str()), 0);
    EXPECT_EXIT(host_grid_of_map((dir + "/notes.txt").c_str()), testing::ExitedWithCode(1),
                "ERROR: .*notes.txt");
    remove_tree(dir);
}

TEST(HostRaster, RemoveTakesSideFilesAndMetadataDocument)
{
    std::string dir = make_dir();
    make_reference(dir + "/ref.tif", 2, 2);
    OutputSpec target;
    target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    for (const char* name : {"out.img", "out.tif"}) {
        std::string path = dir + "/" + name;
        HostRaster3d* m = host_raster3d_open_new(path.c_str(), 2, 2, 2, target);
        ASSERT_NE(m, nullptr);
        // The cube is closed without a single cell written. That still leaves a complete map
        // behind, which is enough for the removal.
        ASSERT_EQ(host_raster3d_close(m), 0);
        // The metadata document and the .aux.xml file, the name GDAL uses for its side files, are
        // made by hand, so the test does not depend on a writer producing them.
        std::ofstream(host_metadata_document_path(path.c_str())) << "{}";
        std::ofstream(path + ".aux.xml") << "<PAMDataset/>";
        EXPECT_EQ(host_raster3d_remove(path.c_str()), 0);
    }
    // Comparing the whole listing also catches the ENVI header of out.img, and shows that the
    // reference next to the outputs is left alone.
    EXPECT_EQ(listing(dir), std::set<std::string>{"ref.tif"});
    remove_tree(dir);
}

TEST(HostRaster, FatalOrSignalLeavesNoOutputBehind)
{
    std::string dir = make_dir();
    make_reference(dir + "/ref.tif", 4, 4);
    OutputSpec target;
    target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    // The lambda runs in the child process of EXPECT_EXIT, so the environment change and the open
    // outputs do not reach the parent, which then looks at what the child left on disk.
    auto run = [&](bool by_signal) {
        host_init("korvex");
        // Temporary files are directed into the test directory, so one that is left behind shows
        // up in the listing.
        setenv("TMPDIR", dir.c_str(), 1);
        HostRaster3d* c = host_raster3d_open_new((dir + "/cube.img").c_str(), 4, 4, 2, target);
        HostRaster2d* q = host_raster2d_open_new((dir + "/q.tif").c_str(), HOST_INT32, target.grid);
        // Exit code 5 keeps a failed set-up apart from the exit code 1 that a fatal error gives;
        // with 1 the first check could pass without testing the clean-up.
        if (!c || !q || host_tempfile().empty()) std::exit(5);
        // One cell of the cube and one row of four in the raster are written, so both outputs are
        // unfinished when the process ends.
        host_raster3d_put_value(c, 0, 0, 0, 1.0);
        const int32_t row[4] = {1, 2, 3, 4};
        host_raster2d_write_row_i(q, row);
        if (by_signal) raise(SIGTERM);
        host_fatal("interrupted");
    };
    EXPECT_EXIT(run(false), testing::ExitedWithCode(1), "ERROR: interrupted");
    EXPECT_EQ(listing(dir), std::set<std::string>{"ref.tif"});
    // The child must die from SIGTERM itself. If the clean-up ended in a normal exit, or the
    // signal were ignored and host_fatal reached, this check would fail even with an empty
    // directory.
    EXPECT_EXIT(run(true), testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(listing(dir), std::set<std::string>{"ref.tif"});
    remove_tree(dir);
}

TEST(HostRaster, OutputPathChecks)
{
    const OutputSpec target;  // no format
    std::string dir = make_dir();
    std::ofstream(dir + "/exists.tif") << "x";
    // A header without its data file. It has to stop the output other.img, whose own header would
    // be written under this name.
    std::ofstream(dir + "/other.hdr") << "ENVI\n";
    host_set_verbosity(2);
    EXPECT_EXIT(host_check_output_path((dir + "/exists.tif").c_str(), "output", target),
                testing::ExitedWithCode(1), "ERROR: output <.*exists.tif> already exists");
    EXPECT_EXIT(host_check_output_path((dir + "/nodir/out.tif").c_str(), "output", target),
                testing::ExitedWithCode(1),
                "ERROR: Directory <.*nodir> of output .* does not exist");
    EXPECT_EXIT(host_check_output_path(dir.c_str(), "output", target), testing::ExitedWithCode(1),
                "is a directory");
    EXPECT_EXIT(host_check_output_path((dir + "/other.img").c_str(), "output", target),
                testing::ExitedWithCode(1), "header file <.*other.hdr> already exists");
    EXPECT_EXIT(host_check_output_path((dir + "/out.nc").c_str(), "output", target),
                testing::ExitedWithCode(1), "read only");
    // The same name given straight to the open call returns null with the reason, whereas the path
    // check above ends the process.
    EXPECT_EQ(host_raster3d_open_new((dir + "/out.nc").c_str(), 2, 2, 2, target), nullptr);
    EXPECT_NE(std::string(host_last_error()).find("read only"), std::string::npos);
    // 250 characters still fit the usual limit of 255 bytes for a file name, so the refusal has to
    // come from counting what gets added to the name while it is written.
    EXPECT_EXIT(
        host_check_output_path((dir + "/" + std::string(250, 'b')).c_str(), "output", target),
        testing::ExitedWithCode(1), "too long");
    // Root may write whatever the permission bits say, so this case would not fail for that user
    // and is skipped.
    if (geteuid() != 0) {
        mkdir((dir + "/ro").c_str(), 0555);
        EXPECT_EXIT(host_check_output_path((dir + "/ro/out.tif").c_str(), "output", target),
                    testing::ExitedWithCode(1), "not writable");
        // The directory is removed again because the entry count at the end expects just the two
        // files created at the top.
        rmdir((dir + "/ro").c_str());
    }
    // A directory whose permission bits allow writing but whose file system
    // does not take new files: the reason comes from a real attempt.
    EXPECT_EXIT(host_check_output_path("/proc/out.tif", "output", target),
                testing::ExitedWithCode(1),
                "ERROR: (Directory </proc> of output </proc/out.tif> is not writable|"
                "Cannot write in directory </proc> of output </proc/out.tif>: .+)");
    host_check_output_path((dir + "/fresh.tif").c_str(), "output", target);  // returns
    // The probe file is gone again.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2);
    remove_tree(dir);
}

TEST(HostRaster3d, ScaledIntegerCubeReadsPhysicalValues)
{
    std::string dir = make_dir(), path = dir + "/dn.tif";
    host_internal_gdal_init();
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 2, 1, 2, GDT_Int16, nullptr);
    ASSERT_NE(ds, nullptr);
    for (int b = 1; b <= 2; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b);
        // Nodata is given in stored units and must be recognised before scaling. Otherwise -1 in
        // the second band would read as -1 * 0.01 + 5 = 4.99 instead of NaN.
        GDALSetRasterNoDataValue(band, -1);
        GDALSetRasterScale(band, 0.01);
        // The offset differs between the bands, so values taken from the first band and used for
        // both would be noticed: 250 reads as 2.5 in band 1 and as 7.5 in band 2.
        GDALSetRasterOffset(band, b == 2 ? 5.0 : 0.0);
        int16_t cells[2] = {250, -1};
        ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, 2, 1, cells, 2, 1, GDT_Int16, 0, 0), CE_None);
    }
    // The dataset is closed before the host opens the file, since GDAL may hold cells and metadata
    // back until then.
    GDALClose(ds);
    HostRaster3d* m = host_raster3d_open_old(path.c_str());
    ASSERT_NE(m, nullptr);
    double v[4];
    ASSERT_EQ(host_raster3d_read_block(m, 0, 0, 0, 2, 1, 2, v), 0);
    EXPECT_DOUBLE_EQ(v[0], 2.5);
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_DOUBLE_EQ(v[2], 7.5);
    EXPECT_TRUE(std::isnan(v[3]));
    host_raster3d_close(m);
    remove_tree(dir);
}

// The files a map occupies, so that an output never replaces a file of the
// input cube: an existing ENVI cube lists its header, a new ENVI name the
// header it would be written to, a new GeoTIFF name only itself.
TEST(HostRaster, MapFilesIncludeHeaders)
{
    std::string dir = make_dir();
    // No grid and no format are set. The test is about file names, so the defaults will do.
    const OutputSpec target;
    HostRaster3d* m = host_raster3d_open_new((dir + "/cube.img").c_str(), 2, 2, 2, target);
    ASSERT_NE(m, nullptr) << host_last_error();
    ASSERT_EQ(host_raster3d_close(m), 0);
    auto has = [](const std::vector<std::string>& v, const std::string& f) {
        return std::find(v.begin(), v.end(), f) != v.end();
    };
    std::vector<std::string> existing = host_map_files((dir + "/cube.img").c_str());
    EXPECT_TRUE(has(existing, dir + "/cube.img"));
    EXPECT_TRUE(has(existing, dir + "/cube.hdr"));
    // No cube.bsq exists, but writing one would put its header at cube.hdr, which already belongs
    // to cube.img. This is how a clash with an input is found although the data files differ.
    EXPECT_TRUE(has(host_map_files((dir + "/cube.bsq").c_str()), dir + "/cube.hdr"));
    EXPECT_EQ(host_map_files((dir + "/new.tif").c_str()),
              std::vector<std::string>{dir + "/new.tif"});
    EXPECT_TRUE(host_map_files("").empty());
    host_raster3d_remove((dir + "/cube.img").c_str());
    remove_tree(dir);
}

// A raw data file cut short would read as zeros; it is refused at open
// with both sizes in the reason.
TEST(HostRaster3d, TruncatedEnviDataIsRefused)
{
    std::string dir = make_dir();
    std::string img = dir + "/cut.img";
    const OutputSpec target;
    // Nothing is written to the cube, yet closing it must leave a data file of full size, as the
    // successful open of the whole file confirms.
    HostRaster3d* m = host_raster3d_open_new(img.c_str(), 2, 3, 4, target);
    ASSERT_NE(m, nullptr) << host_last_error();
    ASSERT_EQ(host_raster3d_close(m), 0);
    HostRaster3d* whole = host_raster3d_open_old(img.c_str());  // complete: 2*3*4 doubles
    ASSERT_NE(whole, nullptr) << host_last_error();
    host_raster3d_close(whole);
    // The full size is 2 * 3 * 4 cells of 8 bytes, 192 bytes. The header is not touched, so it
    // still describes the complete cube.
    ASSERT_EQ(truncate(img.c_str(), 100), 0);
    EXPECT_EQ(host_raster3d_open_old(img.c_str()), nullptr);
    EXPECT_NE(std::string(host_last_error()).find("holds 100 bytes, its header describes 192"),
              std::string::npos)
        << host_last_error();
    host_raster3d_remove(img.c_str());
    remove_tree(dir);
}

// Float band reads and writes over every cell layout: the float reads give
// the double reads narrowed (nodata, scale and offset included), small row
// blocks included, and a band written from floats reads back as written.
TEST(HostRaster3d, FloatBandsOverEveryLayout)
{
    std::string dir = make_dir();
    host_internal_gdal_init();
    const int rows = 37, cols = 5, depths = 4;
    // Blocks of a few rows, so the reordering runs over several of them,
    // and groups of two bands taken out of a cube stored by pixel, so a
    // band is found in the group read before or starts a new one.
    host_internal_set_row_block_bytes(3 * cols * depths * sizeof(double));
    // This gives 2 * 37 * 5 * 4 = 1480 bytes, two whole bands as floats.
    host_internal_set_band_group_bytes(2 * rows * cols * sizeof(float));
    struct Case {
        const char* name;
        const char* driver;
        const char* interleave;
        GDALDataType type;
        int expect;
    };
    const Case cases[] = {
        {"bsq.img", "ENVI", "BSQ", GDT_Float32, HOST_INTERLEAVE_BAND},
        {"bsq64.img", "ENVI", "BSQ", GDT_Float64, HOST_INTERLEAVE_BAND},
        {"strips32.tif", "GTiff", "BAND", GDT_Float32, HOST_INTERLEAVE_BAND},
        {"bil.img", "ENVI", "BIL", GDT_Int16, HOST_INTERLEAVE_LINE},
        {"bip.img", "ENVI", "BIP", GDT_Float64, HOST_INTERLEAVE_PIXEL},
        {"bil32.img", "ENVI", "BIL", GDT_Float32, HOST_INTERLEAVE_LINE},
        {"bip32.img", "ENVI", "BIP", GDT_Float32, HOST_INTERLEAVE_PIXEL},
        {"pix.tif", "GTiff", "PIXEL", GDT_UInt16, HOST_INTERLEAVE_PIXEL},
        {"pix32.tif", "GTiff", "PIXEL", GDT_Float32, HOST_INTERLEAVE_PIXEL},
        {"pixstrips32.tif", "GTiff", "PIXEL", GDT_Float32, HOST_INTERLEAVE_PIXEL},
        {"scaled.tif", "GTiff", "PIXEL", GDT_Int16, HOST_INTERLEAVE_PIXEL},
    };
    for (const Case& c : cases) {
        std::string path = dir + "/" + c.name;
        // GDAL reads the options up to the first null pointer. Slot 0 is filled in below, and a
        // null in slot 1 switches off the tiling options behind it, which ENVI files and GeoTIFFs
        // in strips do not take.
        const char* opts[] = {nullptr, "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", nullptr};
        std::string il = std::string("INTERLEAVE=") + c.interleave;
        // This points into the string il, which therefore has to live until GDALCreate has
        // returned.
        opts[0] = il.c_str();
        const std::string name = c.name;
        if (std::string(c.driver) == "ENVI" || name.find("strips") != std::string::npos)
            opts[1] = nullptr;
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName(c.driver), path.c_str(), cols, rows,
                                     depths, c.type, const_cast<char**>(opts));
        ASSERT_NE(ds, nullptr) << c.name;
        for (int b = 1; b <= depths; ++b) {
            GDALRasterBandH band = GDALGetRasterBand(ds, b);
            GDALSetRasterNoDataValue(band, 7);
            if (std::string(c.name) == "scaled.tif") {
                GDALSetRasterScale(band, 0.1);
                GDALSetRasterOffset(band, 1.0);
            }
            std::vector<double> v(rows * cols);
            for (int i = 0; i < rows * cols; ++i)
                v[i] = (i * 13 + b * 101) % 997 + (c.type == GDT_Float64 ? 0.1 : 0);
            // One cell per band is set to the nodata value, so there is a NaN to find in each
            // layout.
            v[3] = 7;
            ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, cols, rows, v.data(), cols, rows,
                                   GDT_Float64, 0, 0),
                      CE_None);
        }
        GDALClose(ds);
        HostRaster3d* m = host_raster3d_open_old(path.c_str());
        ASSERT_NE(m, nullptr) << host_last_error();
        EXPECT_EQ(host_raster3d_interleave(m), c.expect) << c.name;
        // The double read serves as the reference for the float reads below, so both paths must
        // agree on nodata, scale and offset.
        std::vector<double> want(rows * cols * depths);
        ASSERT_EQ(host_raster3d_read_block(m, 0, 0, 0, cols, rows, depths, want.data()), 0);
        // Each band is read after a read ahead of it, of another band (which
        // is then dropped) or of none; the last read ahead is left pending
        // at close.
        const int order[] = {2, 0, 3, 1};
        const int ahead[] = {0, 1, -1, 2};
        // Band 2 is read first and band 0 requested ahead, which the next step uses. Band 1 is
        // then requested but band 3 read, so that request is dropped. Band 1 is read with nothing
        // pending, and the request for band 2 is still open at close.
        for (int k = 0; k < 4; ++k) {
            const int z = order[k];
            std::vector<float> got(rows * cols);
            ASSERT_EQ(host_raster3d_read_band_f(m, z, got.data()), 0) << host_last_error();
            for (int i = 0; i < rows * cols; ++i) {
                float w = static_cast<float>(want[z * rows * cols + i]);
                EXPECT_TRUE((std::isnan(w) && std::isnan(got[i])) || w == got[i])
                    << c.name << " " << z << " " << i;
            }
            if (ahead[k] >= 0) host_raster3d_read_ahead(m, ahead[k]);
        }
        EXPECT_EQ(host_raster3d_close(m), 0);
    }

    // Writes from floats: NaN, infinities and a NaN with a payload all come
    // back as nodata, to band-ordered (GeoTIFF and ENVI), line-ordered and
    // pixel-ordered files alike, in float64 and in float32 cells.
    make_reference(dir + "/ref.tif", rows, cols);
    OutputSpec target;
    target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    for (int type : {HOST_CUBE_FLOAT64, HOST_CUBE_FLOAT32})
        for (const char* name : {"out.tif", "bands.bsq", "pixels.bip", "lines.bil"}) {
            HostCubeFormat format;
            format.type = type;
            target.format = format;
            std::string path = dir + "/" + std::to_string(type) + name;
            HostRaster3d* m = host_raster3d_open_new(path.c_str(), rows, cols, depths, target);
            ASSERT_NE(m, nullptr) << host_last_error();
            std::vector<float> band(rows * cols);
            // The bands are written from 2 down to 0 and band 3 is left out. That covers writing
            // out of order, and the unwritten last band must read as nodata.
            for (int z = depths - 2; z >= 0; --z) {
                // The largest value is 2 * 1000 + 184 + 0.5 = 2184.5, which a float holds exactly,
                // so the cells can be compared without a tolerance.
                for (int i = 0; i < rows * cols; ++i) band[i] = z * 1000.0f + i + 0.5f;
                band[1] = INFINITY;
                band[2] = -NAN;
                band[4] = NAN;
                ASSERT_EQ(host_raster3d_write_band_f(m, z, band.data()), 0) << host_last_error();
            }
            ASSERT_EQ(host_raster3d_close(m), 0) << host_last_error();
            HostRaster3d* r = host_raster3d_open_old(path.c_str());
            ASSERT_NE(r, nullptr);
            std::vector<double> got(rows * cols * depths);
            ASSERT_EQ(host_raster3d_read_block(r, 0, 0, 0, cols, rows, depths, got.data()), 0);
            for (int z = 0; z < depths; ++z)
                for (int i = 0; i < rows * cols; ++i) {
                    double g = got[z * rows * cols + i];
                    if (z == depths - 1 || i == 1 || i == 2 || i == 4) {
                        EXPECT_TRUE(std::isnan(g)) << name << " " << z << " " << i;
                        // isnan accepts any NaN, so the bits are compared as well: sign clear and
                        // no payload. The negative NaN written to cell 2 must come back in this
                        // one form.
                        uint64_t bits;
                        std::memcpy(&bits, &g, sizeof bits);
                        EXPECT_EQ(bits, 0x7ff8000000000000ULL) << name;
                    } else {
                        EXPECT_EQ(g, z * 1000.0 + i + 0.5) << name;
                    }
                }
            host_raster3d_close(r);
        }
    // Both sizes apply to the whole process, so they are set back to 64 MiB and 256 MiB for the
    // tests that follow.
    host_internal_set_row_block_bytes(size_t(64) << 20);
    host_internal_set_band_group_bytes(size_t(256) << 20);
    remove_tree(dir);
}
