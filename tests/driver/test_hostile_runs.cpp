// korvex as careless and hostile users run it: two runs on one new output,
// a reader of its messages that goes away, pipes where files belong, and a
// metadata document built to exhaust the stack.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/kit.h"

using kit::RunResult;

namespace {

class HostileRuns : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!kit::exists(kit::exe("mervane"))) GTEST_SKIP() << "mervane not built";
        dir = kit::scratch_dir("hostile");
        cube = dir + "/cube.tif";
        GDALAllRegister();
        GDALDatasetH ds =
            GDALCreate(GDALGetDriverByName("GTiff"), cube.c_str(), 4, 3, 3, GDT_Float32, nullptr);
        ASSERT_NE(ds, nullptr);
        std::vector<float> cells(12, 60.0f);
        for (int b = 1; b <= 3; ++b)
            ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, 4, 3, cells.data(), 4,
                                   3, GDT_Float32, 0, 0),
                      CE_None);
        GDALClose(ds);
        kit::write_file(doc(cube),
                        "{\"wavelength_units\":\"nm\",\"bands\":{\"wavelength\":[500,600,700]},"
                        "\"radiometric_units\":\"W m-2 sr-1 um-1\","
                        "\"extended_metadata\":{\"geometry\":{\"sun_zenith_deg\":35}}}");
    }
    void TearDown() override { kit::remove_tree(dir); }

    static std::string doc(const std::string& map) { return map + ".mervane.json"; }

    std::vector<std::string> part_files() const
    {
        std::vector<std::string> found;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).find(".part-") != std::string::npos)
                found.emplace_back(e->d_name);
        if (d) closedir(d);
        return found;
    }

    // Starts korvex with stdout and stderr going to `out_fd`.
    pid_t start(const std::vector<std::string>& args, int out_fd) const
    {
        std::string exe = kit::exe("korvex");
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
        pid_t pid = -1;
        posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    // Runs korvex with files limited to `max_bytes` (writes past it fail
    // with EFBIG), stderr captured.
    RunResult run_limited(const std::vector<std::string>& args, rlim_t max_bytes) const
    {
        RunResult r;
        const std::string exe = kit::exe("korvex"), err = dir + "/.limited.err";
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t pid = fork();
        if (pid == 0) {
            const struct rlimit lim = {max_bytes, max_bytes};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0 || dup2(fd, 2) < 0) _exit(99);
            execv(exe.c_str(), argv.data());
            _exit(98);
        }
        close(fd);
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.err = kit::read_file(err);
        unlink(err.c_str());
        return r;
    }

    // The names in the folder and the bytes of `files`.
    struct Snapshot {
        std::set<std::string> names;
        std::vector<std::pair<std::string, std::string>> files;
    };
    Snapshot snapshot(const std::vector<std::string>& files) const
    {
        Snapshot s{kit::listing(dir), {}};
        for (const std::string& f : files) s.files.emplace_back(f, kit::read_file(f));
        return s;
    }
    static testing::AssertionResult unchanged(const Snapshot& before, const Snapshot& after)
    {
        if (before.names != after.names) {
            std::string names;
            for (const std::string& n : after.names) names += " " + n;
            return testing::AssertionFailure() << "the folder holds" << names;
        }
        for (size_t k = 0; k < before.files.size(); ++k)
            if (before.files[k] != after.files[k])
                return testing::AssertionFailure() << before.files[k].first << " changed";
        return testing::AssertionSuccess();
    }

    // Waits for `pid` up to `seconds`; kills it and returns -1 past that,
    // else its exit status (-2 when it died of a signal).
    static int wait_for(pid_t pid, int seconds)
    {
        for (int i = 0; i < seconds * 100; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    std::vector<std::string> run_args(const std::string& out, const char* aod) const
    {
        return {"input=" + cube, "output=" + out, std::string("aod=") + aod, "h2o=1", "wl_min=450",
                "wl_max=750",    "wl_step=50"};
    }

    std::string dir, cube;
};

}  // namespace

// Two runs started together on one new output without --overwrite: one
// wins, the other fails without touching the winner's files, and the
// output holds the winner's raster with the winner's document.
TEST_F(HostileRuns, TwoRunsOnOneNewOutputLeaveTheWinnersPair)
{
    const char* aods[2] = {"0.1", "0.3"};
    std::string refs[2];
    for (int k = 0; k < 2; ++k) {
        refs[k] = dir + "/ref" + std::to_string(k) + ".tif";
        ASSERT_EQ(kit::run_exe(kit::exe("korvex"), run_args(refs[k], aods[k]), dir).status, 0);
    }
    const std::string out = dir + "/both.tif";
    for (int round = 0; round < 1; ++round) {
        SCOPED_TRACE(round);
        pid_t pids[2];
        int logs[2];
        for (int k = 0; k < 2; ++k) {
            std::string log = dir + "/race" + std::to_string(k) + ".log";
            logs[k] = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            pids[k] = start(run_args(out, aods[k]), logs[k]);
        }
        int codes[2];
        for (int k = 0; k < 2; ++k) {
            int st = 0;
            waitpid(pids[k], &st, 0);
            close(logs[k]);
            ASSERT_TRUE(WIFEXITED(st));
            codes[k] = WEXITSTATUS(st);
        }
        ASSERT_EQ(codes[0] + codes[1], 1)
            << kit::read_file(dir + "/race0.log") << kit::read_file(dir + "/race1.log");
        const int winner = codes[0] == 0 ? 0 : 1;
        std::string loser_log = kit::read_file(dir + "/race" + std::to_string(1 - winner) + ".log");
        EXPECT_TRUE(loser_log.find("created by another process") != std::string::npos ||
                    loser_log.find("already exists") != std::string::npos)
            << loser_log;
        EXPECT_EQ(kit::read_file(out), kit::read_file(refs[winner]));
        EXPECT_NE(kit::read_file(doc(out)).find(std::string("aod=") + aods[winner]),
                  std::string::npos);
        EXPECT_TRUE(part_files().empty());
        unlink(out.c_str());
        unlink(doc(out).c_str());
    }
}

// `korvex ... 2>&1 | head -1`: the reader goes away after one line.  The
// run ends by SIGPIPE or finishes, and leaves no part file; an output that
// is there is complete.
TEST_F(HostileRuns, ClosedMessageReaderLeavesNoPartFiles)
{
    const std::string out = dir + "/piped.tif";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> args = run_args(out, "0.1");
    args.push_back("--verbose");
    pid_t pid = start(args, fds[1]);
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) ||
                (WIFEXITED(st) && WEXITSTATUS(st) == 0));
    EXPECT_TRUE(part_files().empty());
    if (kit::exists(out)) {
        GDALDatasetH ds = GDALOpen(out.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(GDALGetRasterCount(ds), 3);
        GDALClose(ds);
        EXPECT_TRUE(kit::exists(doc(out)));
    }
}

// A pipe as the cube, as a 2-D map or as the cube's metadata document, and
// a document nested 20000 levels deep: each ends the run at once with the
// reason, instead of hanging or crashing.
TEST_F(HostileRuns, PipesAndDeepDocumentsAreRefusedWithTheReason)
{
    const std::string fifo = dir + "/fifo.tif", out = dir + "/out.tif";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string piped_doc = dir + "/piped_doc.tif", deep = dir + "/deep.tif";
    kit::write_file(piped_doc, kit::read_file(cube));
    ASSERT_EQ(mkfifo(doc(piped_doc).c_str(), 0600), 0);
    kit::write_file(deep, kit::read_file(cube));
    kit::write_file(doc(deep), "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}");
    // An ENVI cube whose header, read by the raster library, is a pipe.
    const std::string piped_hdr = dir + "/piped_hdr.img";
    kit::write_file(piped_hdr, std::string(48, '\0'));
    kit::write_file(doc(piped_hdr), kit::read_file(doc(cube)));
    ASSERT_EQ(mkfifo((dir + "/piped_hdr.hdr").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"input=" + fifo, "output=" + out}, "fifo.tif>: is not a regular file"},
        {{"input=" + cube, "output=" + out, "aod_map=" + fifo, "sza=30"},
         "fifo.tif: is not a regular file"},
        {{"input=" + piped_doc, "output=" + out, "sza=30"},
         "The metadata of <" + piped_doc +
             "> could not be read: mervane: Cannot read Metadata document <" + doc(piped_doc) +
             ">: is not a regular file"},
        {{"input=" + deep, "output=" + out, "sza=30"},
         "The metadata of <" + deep + "> could not be read: mervane: Metadata document <" +
             doc(deep) + "> nests objects or arrays deeper than 100 levels"},
        {{"input=" + piped_hdr, "output=" + out, "sza=30"},
         "its side file <" + dir + "/piped_hdr.hdr> is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2 % c.args.size()]);
        RunResult r = kit::run_exe(kit::exe("korvex"), c.args, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(kit::exists(out));
    }
}

// A 100000 x 100000 cube (a sparse file) cannot be corrected in the memory
// there is: the run says so before any LUT work.
TEST_F(HostileRuns, CubeTooLargeForMemoryFailsBeforeTheLut)
{
    const std::string img = dir + "/huge.img";
    kit::write_file(dir + "/huge.hdr",
                    "ENVI\nsamples = 100000\nlines = 100000\nbands = 3\nheader offset = 0\n"
                    "file type = ENVI Standard\ndata type = 4\ninterleave = bsq\nbyte order = 0\n");
    int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    bool sparse = ftruncate(fd, 120000000000LL) == 0;
    close(fd);
    if (!sparse) GTEST_SKIP() << "no sparse file of 120 GB here";
    kit::write_file(doc(img), kit::read_file(doc(cube)));
    RunResult r = kit::run_exe(
        kit::exe("korvex"), {"input=" + img, "output=" + dir + "/huge_out.tif", "--verbose"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The correction of a 100000 x 100000 x 3 cube needs about"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Computing LUT"), std::string::npos) << r.err;
    unlink(img.c_str());
}

// A run that fails after its outputs are made leaves the previous run's
// outputs, its LUT file included, as they were: here the spectra plot, the
// largest file of the set, cannot be written (a file size limit), and the
// message gives the system's reason.
TEST_F(HostileRuns, FailingRunKeepsThePreviousOutputs)
{
    const std::string out = dir + "/keep.tif", ql = dir + "/keep_rgb.png",
                      sp = dir + "/keep_spectra.png", lut = dir + "/keep.lut";
    auto args = [&](const char* aod) {
        std::vector<std::string> a = run_args(out, aod);
        for (const std::string& x : {"quicklook=" + ql, "spectra=" + sp, "lut=" + lut,
                                     std::string("pixels=0,0;2,3"), std::string("--overwrite")})
            a.push_back(x);
        return a;
    };
    RunResult r = kit::run_exe(kit::exe("korvex"), args("0.1"), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> files = {out, doc(out), ql, lut, sp};
    const auto before = snapshot(files);
    size_t others = 0;
    for (size_t k = 0; k + 1 < files.size(); ++k)
        others = std::max(others, before.files[k].second.size());
    const size_t plot = before.files[4].second.size();
    ASSERT_GT(plot, others + 1024) << "the plot is the largest file";
    r = run_limited(args("0.3"), (others + plot) / 2);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_TRUE(unchanged(before, snapshot(files)));
}

// The LUT file of a correction run is one of its outputs' set: when
// another process creates the LUT's name while the run works (no
// --overwrite), the commit fails as a whole, and neither the cube nor its
// document is put in place (they used to be, the LUT alone failing).  The
// test holds the output name's lock, so the name is taken before the
// commit, whatever the machine's speed.
TEST_F(HostileRuns, LutNameTakenDuringTheRunStopsTheWholeCommit)
{
    const std::string out = dir + "/late.tif", lut = dir + "/late.lut", log = dir + "/late.log";
    const int held = open((dir + "/.late.tif.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::vector<std::string> args = run_args(out, "0.1");
    args.push_back("lut=" + lut);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = start(args, fd);
    close(fd);
    // The scene is corrected: only the commit is left.
    for (int i = 0; i < 6000 && kit::read_file(log).find("Scene state used") == std::string::npos;
         ++i)
        usleep(10000);
    kit::write_file(lut, "another process's file");
    unlink((dir + "/.late.tif.lock").c_str());
    close(held);
    const int status = wait_for(pid, 120);
    const std::string err = kit::read_file(log);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(lut + ": created by another process"), std::string::npos) << err;
    EXPECT_EQ(kit::read_file(lut), "another process's file");
    EXPECT_FALSE(kit::exists(out));
    EXPECT_FALSE(kit::exists(doc(out)));
    EXPECT_TRUE(part_files().empty());
}

// Two runs naming the same outputs with other spellings (a linked folder,
// "x/../", "./") take the names' locks in one order.  Here the first of
// them is held until a run is seen holding it and waiting for the last:
// taken in the order of the spellings, the run would hold none and wait
// for the last first, which deadlocks against a run spelling the names
// plainly.  Both runs finish, and the outputs hold one run's set whole.
TEST_F(HostileRuns, RunsSpellingTheOutputsDifferentlyTakeTheLocksInOneOrder)
{
    char* resolved = realpath(dir.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string real = resolved;
    std::free(resolved);
    ASSERT_EQ(symlink(".", (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    // By lock key: a.lut, a.tif, b.png; by the odd spellings: b, a.tif, a.lut.
    auto args = [&](const std::string& out, const std::string& lut, const std::string& png,
                    const char* aod) {
        std::vector<std::string> a = run_args(out, aod);
        for (const std::string& x : {"lut=" + lut, "quicklook=" + png, std::string("--overwrite")})
            a.push_back(x);
        return a;
    };
    const char* aods[2] = {"0.1", "0.3"};
    std::vector<std::string> refs[2];
    for (int k = 0; k < 2; ++k) {
        const std::string stem = dir + "/ref" + std::to_string(k);
        RunResult r = kit::run_exe(kit::exe("korvex"),
                                   args(stem + ".tif", stem + ".lut", stem + ".png", aods[k]), dir);
        ASSERT_EQ(r.status, 0) << r.err;
        refs[k] = {kit::read_file(stem + ".tif"), kit::read_file(stem + ".lut"),
                   kit::read_file(stem + ".png")};
    }
    const std::string last = real + "/.b.png.lock", first = real + "/.a.lut.lock";
    const int held = open(last.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const int log =
        open((dir + "/order.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t odd =
        start(args(dir + "/link/a.tif", dir + "/sub/../a.lut", dir + "/./b.png", aods[0]), log);
    bool first_taken = false;
    for (int i = 0; i < 6000 && !first_taken; ++i) {
        const int fd = open(first.c_str(), O_RDONLY | O_CLOEXEC);
        first_taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0) close(fd);
        if (!first_taken) usleep(10000);
    }
    const pid_t plain = start(args(dir + "/a.tif", dir + "/a.lut", dir + "/b.png", aods[1]), log);
    // Let go as a run does: the name goes first.
    unlink(last.c_str());
    close(held);
    const int odd_status = wait_for(odd, 120), plain_status = wait_for(plain, 120);
    close(log);
    const std::string messages = kit::read_file(dir + "/order.log");
    EXPECT_TRUE(first_taken) << "the odd spellings' run took the first lock" << messages;
    EXPECT_EQ(odd_status, 0) << messages;
    EXPECT_EQ(plain_status, 0) << messages;
    const std::vector<std::string> landed = {kit::read_file(dir + "/a.tif"),
                                             kit::read_file(dir + "/a.lut"),
                                             kit::read_file(dir + "/b.png")};
    const int k = landed == refs[0] ? 0 : landed == refs[1] ? 1 : -1;
    ASSERT_GE(k, 0) << "the cube, LUT and picture are one run's";
    EXPECT_NE(kit::read_file(doc(dir + "/a.tif")).find(std::string("aod=") + aods[k]),
              std::string::npos);
    EXPECT_TRUE(part_files().empty());
}

// A commit that fails on a later file (the ENVI header's name is taken by
// a directory) puts nothing in place and keeps the previous data file.
TEST_F(HostileRuns, FailedCommitKeepsThePreviousOutput)
{
    const std::string out = dir + "/prev.img", hdr = dir + "/prev.hdr";
    RunResult r = kit::run_exe(kit::exe("korvex"), run_args(out, "0.1"), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(unlink(hdr.c_str()), 0);
    ASSERT_EQ(mkdir(hdr.c_str(), 0755), 0);
    kit::write_file(hdr + "/x", "a file inside");
    const auto before = snapshot({out, doc(out), hdr + "/x"});
    std::vector<std::string> args = run_args(out, "0.3");
    args.push_back("--overwrite");
    r = kit::run_exe(kit::exe("korvex"), args, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(hdr), std::string::npos) << r.err;
    EXPECT_TRUE(unchanged(before, snapshot({out, doc(out), hdr + "/x"})));
}

// Runs started together with --overwrite on one output: the output holds
// one run's cube with that run's document, every time.
TEST_F(HostileRuns, ConcurrentOverwritesLandOneRunsSetWhole)
{
    const char* aods[4] = {"0.1", "0.2", "0.3", "0.4"};
    std::string refs[4];
    for (int k = 0; k < 4; ++k) {
        refs[k] = dir + "/cref" + std::to_string(k) + ".tif";
        ASSERT_EQ(kit::run_exe(kit::exe("korvex"), run_args(refs[k], aods[k]), dir).status, 0);
        refs[k] = kit::read_file(refs[k]);
    }
    const std::string out = dir + "/shared.tif";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        pid_t pids[4];
        const int log =
            open((dir + "/shared.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (int k = 0; k < 4; ++k) {
            std::vector<std::string> args = run_args(out, aods[k]);
            args.push_back("--overwrite");
            pids[k] = start(args, log);
        }
        for (pid_t pid : pids) {
            int st = 0;
            waitpid(pid, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                << kit::read_file(dir + "/shared.log");
        }
        close(log);
        const std::string cube_bytes = kit::read_file(out);
        int k = 0;
        while (k < 4 && refs[k] != cube_bytes) ++k;
        ASSERT_LT(k, 4) << "the cube is one run's";
        EXPECT_NE(kit::read_file(doc(out)).find(std::string("aod=") + aods[k]), std::string::npos)
            << "the document is the same run's";
        EXPECT_TRUE(part_files().empty());
    }
}

// A stale auxiliary file holding another header offset does not hide a
// cut ENVI data file: the offset is the header's own.
TEST_F(HostileRuns, StaleAuxiliaryFileDoesNotHideACutEnviFile)
{
    const std::string img = dir + "/cut.img";
    kit::write_file(
        dir + "/cut.hdr",
        "ENVI\nsamples = 8\nlines = 8\nbands = 8\nheader offset = 1024\n"
        "file type = ENVI Standard\ndata type = 4\ninterleave = bsq\nbyte order = 0\n"
        "wavelength units = nm\nwavelength = {450, 500, 550, 600, 650, 700, 750, 800}\n");
    kit::write_file(img, std::string(2048, '\x01'));
    kit::write_file(img + ".aux.xml",
                    "<PAMDataset>\n  <Metadata domain=\"ENVI\">\n"
                    "    <MDI key=\"header_offset\">0</MDI>\n  </Metadata>\n</PAMDataset>\n");
    RunResult r = kit::run_exe(kit::exe("korvex"),
                               {"input=" + img, "output=" + dir + "/cut_out.tif", "sza=30"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the data file holds 2048 bytes, its header describes 3072"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(kit::exists(dir + "/cut_out.tif"));
}

// After its restart with the passive wait policy korvex keeps its name:
// process lists and signals by name find it.
TEST_F(HostileRuns, RestartedRunKeepsItsName)
{
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("OMP_NUM_THREADS"))
        GTEST_SKIP() << "the restart is not made under this environment";
    const int log =
        open((dir + "/name.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A LUT of some seconds' work.
    pid_t pid = start({"lut=" + dir + "/name.lut", "sza=30", "aod=0.1,0.2", "h2o=1,2", "wl_min=400",
                       "wl_max=2500", "wl_step=1"},
                      log);
    close(log);
    const std::string proc = "/proc/" + std::to_string(pid);
    bool restarted = false;
    for (int i = 0; i < 2000 && !restarted; ++i) {
        const std::string env = kit::read_file(proc + "/environ");
        restarted = env.find(std::string("OMP_WAIT_POLICY=passive") + '\0') != std::string::npos;
        if (!restarted) usleep(1000);
    }
    const std::string comm = kit::read_file(proc + "/comm");
    const std::string cmdline = kit::read_file(proc + "/cmdline");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(restarted) << kit::read_file(dir + "/name.log");
    EXPECT_EQ(comm, "korvex\n");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), kit::exe("korvex"));
}

// A shared folder (sticky, writable by all) where the output's document
// belongs to another user: this run may not replace it, so the commit is
// refused as a whole and the previous cube stays (it used to be replaced
// and then, the document's rename failing, deleted).
TEST_F(HostileRuns, CommitInASharedFolderKeepsTheOutputWhenANameIsAnotherUsers)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs two users: run as root";
    const uid_t other = 65534;
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string out = dir + "/shared_doc.tif";
    // korvex as the unprivileged user, stderr captured.
    auto run_as_other = [&](const char* aod) {
        RunResult r;
        std::vector<std::string> args = run_args(out, aod);
        args.push_back("--overwrite");
        const std::string exe = kit::exe("korvex"), err = dir + "/.other.err";
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(other) != 0 || setuid(other) != 0) _exit(97);
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0) _exit(99);
            execv(exe.c_str(), argv.data());
            _exit(98);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.err = kit::read_file(err);
        unlink(err.c_str());
        return r;
    };
    RunResult r = run_as_other("0.1");
    // A build tree under a folder only root may enter (a private temporary
    // folder) cannot be run by the other user.
    if (r.status == 98) GTEST_SKIP() << "the other user cannot run " << kit::exe("korvex");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(chown(doc(out).c_str(), 0, 0), 0);
    const Snapshot before = snapshot({out, doc(out)});
    r = run_as_other("0.3");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(doc(out) + ": Operation not permitted"), std::string::npos) << r.err;
    EXPECT_TRUE(unchanged(before, snapshot({out, doc(out)})));
}
