// How outputs reach their names: exclusive part files, commits that keep
// what was there on failure and never take a name another run created,
// cleanup by signals and of killed runs, and the resource checks before a
// run starts.
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <dirent.h>
#include <fcntl.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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
    return kit::scratch_dir("commit");
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool no_part_files(const std::string& dir)
{
    for (const std::string& f : listing(dir))
        if (f.find(".part-") != std::string::npos) return false;
    return true;
}

void make_map(const std::string& path, int rows, int cols, int bands, int epsg, const double* gt)
{
    host_internal_gdal_init();
    kit::write_georeferenced(path, rows, cols, bands, epsg, gt);
}

// Sets --overwrite (or not) the way the command line does.
void set_overwrite(bool on)
{
    host_parser_reset();
    const char* argv[] = {"korvex", "--overwrite", nullptr};
    ASSERT_EQ(host_parse(on ? 2 : 1, const_cast<char**>(argv)), 0);
}

// A new 2 x 2 x 1 GeoTIFF holding `value`, closed; committed at once unless
// commits are deferred.
void write_cube(const std::string& path, double value, const OutputSpec& target)
{
    HostRaster3d* m = host_raster3d_open_new(path.c_str(), 2, 2, 1, target);
    ASSERT_NE(m, nullptr) << host_last_error();
    std::vector<double> band(4, value);
    ASSERT_EQ(host_raster3d_write_band(m, 0, band.data()), 0);
    ASSERT_EQ(host_raster3d_close(m), 0) << host_last_error();
}

// This machine's name as part names carry it.
std::string part_host()
{
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    std::string host;
    for (const char* p = h; *p && host.size() < 32; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-') host += *p;
    return host.empty() ? std::string("host") : host;
}

double first_cell(const std::string& path)
{
    HostRaster3d* m = host_raster3d_open_old(path.c_str());
    if (!m) return -1;
    double v[4];
    int rc = host_raster3d_read_block(m, 0, 0, 0, 2, 2, 1, v);
    host_raster3d_close(m);
    return rc == 0 ? v[0] : -1;
}

class HostCommits : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = make_dir();
        make_map(dir + "/ref.tif", 2, 2, 1, 32633, GT);
        target.grid = host_grid_of_map((dir + "/ref.tif").c_str());
    }
    void TearDown() override
    {
        host_defer_commits(0);
        set_overwrite(false);
        remove_tree(dir);
    }
    std::string dir;
    OutputSpec target;  // no format, on the grid of ref.tif
};

}  // namespace

// A run that fails after its rasters are finished, or while their metadata
// is derived, leaves the previous raster and document of the name as they
// were; a successful run replaces both at the end.
TEST_F(HostCommits, DeferredCommitKeepsThePreviousPairUntilTheEnd)
{
    const std::string out = dir + "/out.tif", doc = host_metadata_document_path(out.c_str());
    set_overwrite(true);
    write_cube(out, 1.0, target);
    std::ofstream(doc) << "{\"old\":1}";

    auto failing_run = [&] {
        host_defer_commits(1);
        write_cube(out, 2.0, target);
        std::string tmp = host_pending_path(out.c_str());
        if (tmp.empty() || first_cell(out) != 1.0) std::exit(5);
        std::ofstream(host_metadata_document_path(tmp.c_str())) << "{\"new\":1}";
        host_fatal("metadata could not be derived");
    };
    EXPECT_EXIT(failing_run(), testing::ExitedWithCode(1), "metadata could not be derived");
    EXPECT_EQ(first_cell(out), 1.0);
    EXPECT_EQ(slurp(doc), "{\"old\":1}");
    EXPECT_TRUE(no_part_files(dir));

    host_defer_commits(1);
    write_cube(out, 2.0, target);
    std::string tmp = host_pending_path(out.c_str());
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(host_pending_path((dir + "/other.tif").c_str()), "");
    std::ofstream(host_metadata_document_path(tmp.c_str())) << "{\"new\":1}";
    EXPECT_EQ(first_cell(out), 1.0);
    ASSERT_EQ(host_commit_outputs(), 0) << host_last_error();
    EXPECT_EQ(first_cell(out), 2.0);
    EXPECT_EQ(slurp(doc), "{\"new\":1}");
    EXPECT_TRUE(no_part_files(dir));
}

// Without --overwrite, a name that another process created while this run
// was writing is left alone, and only this run's files are removed.
TEST_F(HostCommits, WithoutOverwriteACommitNeverTakesAnExistingName)
{
    const std::string out = dir + "/race.tif";
    for (bool deferred : {true, false}) {
        host_defer_commits(deferred);
        HostRaster3d* m = host_raster3d_open_new(out.c_str(), 2, 2, 1, target);
        ASSERT_NE(m, nullptr);
        std::ofstream(out) << "the other run's output";
        std::ofstream(host_metadata_document_path(out.c_str())) << "{\"other\":1}";
        int closed = host_raster3d_close(m);
        int committed = deferred ? host_commit_outputs() : closed;
        EXPECT_EQ(committed, -1) << deferred;
        EXPECT_NE(std::string(host_last_error()).find("created by another process"),
                  std::string::npos)
            << host_last_error();
        EXPECT_EQ(slurp(out), "the other run's output");
        EXPECT_EQ(slurp(host_metadata_document_path(out.c_str())), "{\"other\":1}");
        EXPECT_TRUE(no_part_files(dir));
        unlink(out.c_str());
        unlink(host_metadata_document_path(out.c_str()).c_str());
    }
}

// Two processes writing the same new output at once: exactly one wins, and
// the output holds its raster and its document.
TEST_F(HostCommits, TwoRunsOnOneNewOutputLeaveOneWholePair)
{
    const std::string out = dir + "/both.tif";
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) {
            host_defer_commits(1);
            HostRaster3d* m = host_raster3d_open_new(out.c_str(), 2, 2, 1, target);
            std::vector<double> band(4, 10.0 + k);
            if (!m || host_raster3d_write_band(m, 0, band.data()) != 0 ||
                host_raster3d_close(m) != 0)
                _exit(5);
            std::ofstream(host_metadata_document_path(host_pending_path(out.c_str()).c_str()))
                << "{\"run\":" << k << "}";
            usleep(20000);
            _exit(host_commit_outputs() == 0 ? 0 : 1);
        }
    }
    int codes[2];
    for (int k = 0; k < 2; ++k) {
        int st = 0;
        waitpid(kids[k], &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        codes[k] = WEXITSTATUS(st);
    }
    ASSERT_EQ(codes[0] + codes[1], 1) << codes[0] << " " << codes[1];
    int winner = codes[0] == 0 ? 0 : 1;
    EXPECT_EQ(first_cell(out), 10.0 + winner);
    EXPECT_EQ(slurp(host_metadata_document_path(out.c_str())),
              "{\"run\":" + std::to_string(winner) + "}");
    EXPECT_TRUE(no_part_files(dir));
}

// Outputs that name a symbolic link or a device are refused, with and
// without --overwrite; nothing is written through them.
TEST_F(HostCommits, OutputsThatAreNotRegularFilesAreRefused)
{
    std::ofstream(dir + "/victim.tif") << "keep";
    ASSERT_EQ(symlink((dir + "/victim.tif").c_str(), (dir + "/link.tif").c_str()), 0);
    std::vector<std::string> names = {dir + "/link.tif"};
    if (mknod((dir + "/null.tif").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        names.push_back(dir + "/null.tif");
    ASSERT_EQ(mkfifo((dir + "/pipe.tif").c_str(), 0600), 0);
    names.push_back(dir + "/pipe.tif");
    for (bool overwrite : {false, true}) {
        for (const std::string& n : names) {
            EXPECT_EXIT(
                {
                    set_overwrite(overwrite);
                    host_check_output_path(n.c_str(), "output", target);
                    std::exit(0);
                },
                testing::ExitedWithCode(1), "is not a regular file")
                << n;
        }
    }
    // A link that appears after the checks is neither written through nor
    // replaced: the commit fails and removes only its own files.
    set_overwrite(true);
    HostRaster3d* m = host_raster3d_open_new((dir + "/link.tif").c_str(), 2, 2, 1, target);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(host_raster3d_close(m), 0);
    EXPECT_NE(std::string(host_last_error()).find("not a regular file"), std::string::npos);
    EXPECT_EQ(slurp(dir + "/victim.tif"), "keep");
    EXPECT_TRUE(no_part_files(dir));
}

// Part files get unpredictable names created exclusively: links planted at
// the names an earlier scheme would have used are never followed.
TEST_F(HostCommits, PlantedLinksAtPartNamesAreNotFollowed)
{
    std::ofstream(dir + "/victim") << "keep";
    for (int n = 0; n < 4; ++n) {
        std::string planted =
            dir + "/.out.part-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".tif";
        ASSERT_EQ(symlink((dir + "/victim").c_str(), planted.c_str()), 0);
    }
    write_cube(dir + "/out.tif", 4.0, target);
    EXPECT_EQ(slurp(dir + "/victim"), "keep");
    struct stat sb;
    ASSERT_EQ(lstat((dir + "/out.tif").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(first_cell(dir + "/out.tif"), 4.0);
}

// Part files of a killed run of this machine are removed when the same
// output is written again; those of a live process stay.
TEST_F(HostCommits, StalePartFilesOfDeadRunsAreRemoved)
{
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string host = part_host();
    const std::string stale = ".out.part-" + host + "-" + std::to_string(dead) + "-abcdef.tif";
    const std::string live = ".out.part-" + host + "-" + std::to_string(getppid()) + "-ghijkl.tif";
    std::ofstream(dir + "/" + stale) << "x";
    std::ofstream(dir + "/" + stale + ".aux.xml") << "x";
    std::ofstream(dir + "/" + live) << "x";
    write_cube(dir + "/out.tif", 5.0, target);
    std::set<std::string> left = listing(dir);
    EXPECT_FALSE(left.count(stale));
    EXPECT_FALSE(left.count(stale + ".aux.xml"));
    EXPECT_TRUE(left.count(live));
    unlink((dir + "/" + live).c_str());
}

// Part folders of runs of another PID namespace (a container sharing the
// folder and the host name) are told apart by their lock, not by the PID:
// a folder whose lock is held stays although no process of that number
// lives here; one whose lock nobody holds goes, whatever its number.
TEST_F(HostCommits, PartFoldersHeldByALiveRunAreKept)
{
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string host = part_host();
    auto folder = [&](pid_t pid, const char* tag) {
        const std::string f = dir + "/.out.part-" + host + "-" + std::to_string(pid) + "-" + tag;
        EXPECT_EQ(mkdir(f.c_str(), 0700), 0);
        std::ofstream(f + "/out.tif") << "x";
        return f;
    };
    const std::string held = folder(dead, "abcdef"), free_dead = folder(dead, "ghijkl"),
                      free_live = folder(getppid(), "mnopqr");
    const int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    write_cube(dir + "/out.tif", 6.0, target);
    EXPECT_TRUE(kit::exists(held + "/out.tif"));
    EXPECT_FALSE(kit::exists(free_dead));
    EXPECT_FALSE(kit::exists(free_live));
    close(lock);
    EXPECT_EQ(first_cell(dir + "/out.tif"), 6.0);
}

// Until its commit everything a new output writes (data, ENVI header, the
// raster library's auxiliary file) lies in one folder of this run that no
// one else can enter; links planted at the final names of side files are
// replaced, never written through.
TEST_F(HostCommits, NewFilesAreWrittenInAPrivateFolder)
{
    set_overwrite(true);
    const std::string out = dir + "/out.img";
    std::ofstream(dir + "/victim") << "keep";
    for (const char* side : {".aux.xml", ".hdr"})
        ASSERT_EQ(symlink((dir + "/victim").c_str(), (out + side).c_str()), 0);
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/out.hdr").c_str()), 0);
    const std::set<std::string> before = listing(dir);
    HostRaster3d* m = host_raster3d_open_new(out.c_str(), 2, 2, 1, target);
    ASSERT_NE(m, nullptr) << host_last_error();
    std::vector<double> band(4, 7.0);
    ASSERT_EQ(host_raster3d_write_band(m, 0, band.data()), 0);
    std::set<std::string> added;
    for (const std::string& n : listing(dir))
        if (!before.count(n)) added.insert(n);
    ASSERT_EQ(added.size(), 1u);
    const std::string part = dir + "/" + *added.begin();
    struct stat sb;
    ASSERT_EQ(lstat(part.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    ASSERT_EQ(host_raster3d_close(m), 0) << host_last_error();
    EXPECT_EQ(slurp(dir + "/victim"), "keep");
    ASSERT_EQ(lstat((dir + "/out.hdr").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(first_cell(out), 7.0);
    EXPECT_TRUE(no_part_files(dir));
    for (const std::string& n : listing(dir)) EXPECT_EQ(n.find(".lock"), std::string::npos) << n;
}

// A closed reader of the messages (SIGPIPE) or a file size limit (SIGXFSZ)
// ends the run like SIGTERM: a line says why and no part file stays.
TEST_F(HostCommits, PipeAndFileSizeSignalsRemovePartFiles)
{
    for (int sig : {SIGPIPE, SIGXFSZ}) {
        auto run = [&] {
            host_init("korvex");
            HostRaster3d* m = host_raster3d_open_new((dir + "/sig.tif").c_str(), 2, 2, 1, target);
            if (!m || no_part_files(dir)) std::exit(5);
            if (sig == SIGPIPE) {
                int fds[2];
                if (pipe(fds) != 0) std::exit(6);
                close(fds[0]);
                ssize_t r = write(fds[1], "x", 1);
                (void)r;
            } else {
                raise(sig);
            }
            std::exit(7);
        };
        EXPECT_EXIT(run(), testing::KilledBySignal(sig), sig == SIGPIPE ? "SIGPIPE" : "SIGXFSZ");
        EXPECT_TRUE(no_part_files(dir)) << sig;
        EXPECT_FALSE(listing(dir).count("sig.tif"));
    }
}

// The memory check sees the limit of the control group, at any level,
// under both versions; a container sees its own group as the root.
TEST(HostMemory, ControlGroupLimitsBoundTheRoom)
{
    std::string root = make_dir();
    auto put = [&](const std::string& rel, const std::string& text) {
        std::string path = root + rel;
        for (size_t p = root.size() + 1; (p = path.find('/', p)) != std::string::npos; ++p)
            mkdir(path.substr(0, p).c_str(), 0755);
        std::ofstream(path) << text;
    };
    put("/user.slice/job/memory.max", "1000000\n");
    put("/user.slice/job/memory.current", "400000\n");
    put("/user.slice/memory.max", "max\n");
    EXPECT_EQ(host_internal_cgroup_room("0::/user.slice/job\n", root), 600000u);
    put("/user.slice/memory.max", "500000\n");
    put("/user.slice/memory.current", "200000\n");
    EXPECT_EQ(host_internal_cgroup_room("0::/user.slice/job\n", root), 300000u);
    put("/memory/slurm/job_7/memory.limit_in_bytes", "2097152\n");
    put("/memory/slurm/job_7/memory.usage_in_bytes", "1048576\n");
    put("/memory/slurm/memory.limit_in_bytes", "9223372036854771712\n");  // no limit
    EXPECT_EQ(host_internal_cgroup_room("12:cpu:/slurm/job_7\n5:memory:/slurm/job_7\n", root),
              1048576u);
    put("/memory.max", "700\n");
    put("/memory.current", "100\n");
    EXPECT_EQ(host_internal_cgroup_room("0::/kubepods/pod1\n", root), 600u);
    EXPECT_EQ(host_internal_cgroup_room("", root), UINT64_MAX);
    EXPECT_EQ(host_internal_meminfo_available("MemTotal: 10 kB\nMemAvailable:   2048 kB\n"),
              2097152u);
    EXPECT_EQ(host_internal_meminfo_available("MemTotal: 10 kB\n"), UINT64_MAX);
    EXPECT_GT(host_memory_available(), 0u);
    std::system(("rm -rf " + root).c_str());
}

TEST(HostFreeSpace, MoreThanTheDiskHoldsIsRefusedBeforeStarting)
{
    std::string dir = make_dir();
    host_check_free_space((dir + "/small.tif").c_str(), 4096, "output");  // returns
    EXPECT_EXIT(host_check_free_space((dir + "/huge.tif").c_str(), uint64_t(1) << 62, "output"),
                testing::ExitedWithCode(1),
                "ERROR: output <.*huge.tif> needs about .* MB but only .* MB are free");
    remove_tree(dir);
}

// 2-D maps must lie on the cube's cells: same coordinate system, origin and
// cell size where both carry them, and hold one band.
TEST_F(HostCommits, TwoDimensionalMapsOffTheCubesCellsAreFatal)
{
    const double shifted[6] = {500090.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};
    make_map(dir + "/crs.tif", 2, 2, 1, 32634, GT);
    make_map(dir + "/shift.tif", 2, 2, 1, 32633, shifted);
    make_map(dir + "/bands.tif", 2, 2, 3, 32633, GT);
    EXPECT_EXIT(host_raster2d_open_old((dir + "/crs.tif").c_str(), target.grid),
                testing::ExitedWithCode(1),
                "crs.tif.* coordinate system .*34N.* differs from the cube's .*33N");
    EXPECT_EXIT(host_raster2d_open_old((dir + "/shift.tif").c_str(), target.grid),
                testing::ExitedWithCode(1), "shift.tif.* origin .*500090");
    // A map of several bands (an AOD map with 3, an observation file given
    // as slope=) is no 2-D map: which band was meant cannot be guessed.
    EXPECT_EXIT(host_raster2d_open_old((dir + "/bands.tif").c_str(), target.grid),
                testing::ExitedWithCode(1),
                "bands.tif.* has 3 bands; a 2-D map holds one .*vrt://.*bands=");
}
