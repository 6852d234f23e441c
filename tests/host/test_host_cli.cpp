// Command-line parser, messages, progress, child processes and temporary files.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "host/host.h"

namespace {

// The tests set fields through these pointers before parsing and read the answers through them
// afterwards. The parser keeps one table for the whole process, so a test takes a fresh set from
// define_cli() for each parse.
struct Cli {
    HostOption* atmosphere;
    HostOption* sza;
    HostOption* doy;
    HostOption* aod;
    HostOption* input;
    HostFlag* u;
    HostFlag* a;
};

// Builds the option table that the parser tests share. The order of definition matters: the usage
// test expects [Main] before [Geometry], and the recreated command lists input, sza and aod in
// this order.
Cli define_cli()
{
    // The tests run in one process and host_parse() takes no table argument, so options left from
    // an earlier test would otherwise still be defined.
    host_parser_reset();
    HostModule* mod = host_define_module();
    mod->description = "Test module";
    mod->keywords = {"imagery", "LUT"};
    Cli c{};
    c.input = host_define_standard_option(HOST_OPT_R3_INPUT);
    // Most command lines in these tests name no input, and such lines as "sza=1e3" must still be
    // accepted.
    c.input->required = 0;
    c.input->label = "Input cube";
    c.input->guisection = "Main";
    c.atmosphere = host_define_option();
    c.atmosphere->key = "atmosphere";
    c.atmosphere->options = "us62,midsum,tropical";
    c.atmosphere->guisection = "Main";
    c.atmosphere->description = "Standard atmosphere model";
    c.sza = host_define_option();
    c.sza->key = "sza";
    c.sza->type = HOST_TYPE_DOUBLE;
    c.sza->guisection = "Geometry";
    c.sza->label = "Solar zenith angle";
    c.doy = host_define_option();
    c.doy->key = "doy";
    c.doy->type = HOST_TYPE_INTEGER;
    c.doy->guisection = "Geometry";
    c.aod = host_define_option();
    c.aod->key = "aod";
    // An answer set before parsing is the default. It stays when the command line does not name
    // the option.
    c.aod->answer = "0.0,0.1";
    c.aod->guisection = "LUT";
    // The line break lets the usage and man page tests check how a text of several lines is laid
    // out.
    c.aod->description = "Line one\nline two";
    c.u = host_define_flag();
    c.u->key = 'u';
    c.u->label = "Uncertainty";
    c.a = host_define_flag();
    // This flag has no label or description, so the man page test sees an entry that consists of
    // its heading alone.
    c.a->key = 'a';
    return c;
}

// Runs host_parse() on the arguments behind a program name and returns its result, 0 for an
// accepted command line. The vector is taken by value because host_parse() wants writable char
// pointers. Messages on stderr are captured and dropped, so the rejected cases do not clutter the
// test output.
int parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "korvex");
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not grow or shrink after this loop.
    // The closing null pointer is not counted in the argument count passed below.
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int rc = host_parse(static_cast<int>(args.size()), argv.data());
    testing::internal::GetCapturedStderr();
    return rc;
}

// Gives a missing answer a printable text, so a comparison fails with a message. Building a
// std::string from a null pointer is undefined.
std::string str(const char* s)
{
    return s ? s : "(null)";
}

}  // namespace

TEST(HostParser, AcceptsAndRejectsAnswers)
{
    struct Case {
        std::vector<std::string> args;
        int ok;
    };
    // Numbers must be used up to their last character, so "30deg" fails, and 99999999999 does not
    // fit a 32-bit integer. Choices are matched with their case, and an option given twice is an
    // error. "input=a b=c.tif" is split at the first equals sign only.
    const Case cases[] = {
        {{"sza=30.5", "doy=180", "atmosphere=midsum"}, 1},
        {{"sza=1e3"}, 1},
        {{"sza=abc"}, 0},
        {{"sza=30deg"}, 0},
        {{"sza="}, 0},
        {{"sza=nan"}, 0},
        {{"doy=1.5"}, 0},
        {{"doy=99999999999"}, 0},
        {{"atmosphere=us76"}, 0},
        {{"atmosphere=US62"}, 0},
        {{"atmosphere=MidSum"}, 0},
        {{"bogus=1"}, 0},
        {{"-x"}, 0},
        {{"-"}, 0},
        {{"--frobnicate"}, 0},
        {{"input"}, 0},
        {{"sza=1", "sza=2"}, 0},
        {{"-ua", "--overwrite", "--verbose"}, 1},
        {{"input=a b=c.tif"}, 1},
    };
    for (const Case& c : cases) {
        // Each case starts from a new table, so an answer or flag from the case before cannot
        // affect it.
        define_cli();
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        // Any nonzero result counts as a rejection; the exact code is not checked.
        EXPECT_EQ(parse(c.args) == 0, c.ok == 1) << joined;
    }
}

// An option that takes its choices in any case (format names) stores the
// choice as listed; the others stay exact.
TEST(HostParser, ChoicesInAnyCaseWhereTheOptionSaysSo)
{
    for (const char* given : {"midsum", "MidSum", "MIDSUM"}) {
        Cli c = define_cli();
        c.atmosphere->options_any_case = 1;
        ASSERT_EQ(parse({std::string("atmosphere=") + given}), 0) << given;
        EXPECT_EQ(str(c.atmosphere->answer), "midsum");
    }
    Cli c = define_cli();
    c.atmosphere->options_any_case = 1;
    // Ignoring case does not allow a longer word: "midsummer" starts with a listed choice but is
    // not one.
    EXPECT_NE(parse({"atmosphere=midsummer"}), 0);
}

// The man page is made from the option table: every option and flag gets
// an entry with its text, choices and default; roff's control characters
// are escaped.
TEST(HostParser, ManPageHasEveryOptionAndFlag)
{
    Cli c = define_cli();
    // The backslash must come out as \e and the hyphen as \-. The label and the description are
    // joined by a full stop and a space.
    c.sza->description = "in steps, a \\ and a -";
    // A dot at the start of a line marks a roff request, so the page must put \& in front of it.
    c.doy->description = ".5 would be a request";
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    host_man_page(out, "test module");
    // Closing the stream brings text and size up to date, so the string may be built only after
    // this. The buffer then belongs to the caller and is released with free().
    std::fclose(out);
    const std::string page(text, size);
    std::free(text);
    for (const char* part :
         {".SH NAME\nkorvex \\- test module\n", ".SH SYNOPSIS\n", ".SH OPTIONS\n", ".SS Main\n",
          ".TP\n\\fBinput\\fR=\\fIname\\fR\nInput cube",
          ".TP\n\\fBatmosphere\\fR=\\fIstring\\fR\nStandard atmosphere model\n.br\nChoices: "
          "us62,midsum,tropical\n",
          ".TP\n\\fBsza\\fR=\\fIfloat\\fR\nSolar zenith angle. in steps, a \\e and a \\-\n",
          ".TP\n\\fBdoy\\fR=\\fIinteger\\fR\n\\&.5 would be a request\n",
          ".TP\n\\fBaod\\fR=\\fIstring\\fR\nLine one\nline two\n.br\nDefault: 0.0,0.1\n",
          ".TP\n\\fB\\-u\\fR\nUncertainty\n", ".TP\n\\fB\\-a\\fR\n",
          ".TP\n\\fB\\-\\-version\\fR\n"})
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
}

TEST(HostParser, SetsAnswersFlagsAndSettings)
{
    Cli c = define_cli();
    ASSERT_EQ(parse({"-ua", "sza=35", "input=a b=c.tif", "--overwrite", "--quiet"}), 0);
    EXPECT_EQ(str(c.sza->answer), "35");
    EXPECT_EQ(str(c.input->answer), "a b=c.tif");
    EXPECT_EQ(str(c.aod->answer), "0.0,0.1");  // default kept
    EXPECT_EQ(c.doy->answer, nullptr);
    EXPECT_EQ(c.u->answer, 1);
    EXPECT_EQ(c.a->answer, 1);
    EXPECT_EQ(host_overwrite(), 1);
    EXPECT_EQ(host_verbosity(), 0);

    // The first parse left overwrite at 1 and verbosity at 0. The second one shows that neither
    // these settings nor flag a carry over.
    c = define_cli();
    ASSERT_EQ(parse({"-u", "--verbose"}), 0);
    EXPECT_EQ(c.a->answer, 0);
    EXPECT_EQ(host_overwrite(), 0);
    EXPECT_EQ(host_verbosity(), 3);
}

TEST(HostParser, RecreateCommandQuotesForTheShell)
{
    define_cli();
    ASSERT_EQ(parse({"-u", "input=it's a cube.tif", "sza=30", "--overwrite"}), 0);
    // Options without an answer, here atmosphere and doy, are left out, while the default of aod
    // is written out. For the apostrophe the quoted text is closed, an escaped apostrophe added
    // and the quotes opened again.
    EXPECT_EQ(host_recreate_command(),
              "korvex -u input='it'\\''s a cube.tif' sza=30 aod=0.0,0.1 --overwrite");
}

TEST(HostParser, UsageListsOptionsBySectionThenFlags)
{
    define_cli();
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    host_usage(f);
    std::fclose(f);
    std::string u(text, len);
    std::free(text);
    for (const char* want :
         {"Test module", "imagery, LUT", "[Main]", "[Geometry]", "[LUT]",
          "options: us62,midsum,tropical", "default: 0.0,0.1", "type: double", "type: integer",
          "Solar zenith angle", "        Line one\n        line two", "-u", "Uncertainty",
          "--overwrite"})
        EXPECT_NE(u.find(want), std::string::npos) << want;
    EXPECT_LT(u.find("[Main]"), u.find("[Geometry]"));
    EXPECT_LT(u.find("[LUT]"), u.find("Flags:"));
    EXPECT_LT(u.find("atmosphere="), u.find("sza="));
}

TEST(HostParser, HelpExitsWithZero)
{
    define_cli();
    char prog[] = "korvex", help[] = "--help";
    char* argv[] = {prog, help, nullptr};
    // The statement runs in a child process. If host_parse() returned, the child would exit with
    // 3, so status 0 shows that --help ended the program itself.
    EXPECT_EXIT(
        {
            host_parse(2, argv);
            std::exit(3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(HostMessages, LevelsAndPrefixes)
{
    host_set_verbosity(host_standard_verbosity());
    testing::internal::CaptureStderr();
    host_warning("w %d", 1);
    host_message("m %s", "x");
    host_verbose_message("hidden");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: w 1\nm x\n");

    host_set_verbosity(3);
    testing::internal::CaptureStderr();
    host_verbose_message("shown");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");

    // Quiet mode keeps the warnings only.
    host_set_verbosity(0);
    testing::internal::CaptureStderr();
    host_warning("w");
    host_message("m");
    host_verbose_message("v");
    host_percent(50, 100, 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: w\n");
    host_set_verbosity(2);

    EXPECT_STREQ(_("Untranslated text"), "Untranslated text");
    // No system can supply 2^62 bytes, so the allocation fails. After host_init() this must end
    // the program with an error message and status 1, not with an uncaught exception.
    EXPECT_EXIT(
        {
            host_init("korvex");
            void* p = ::operator new(size_t(1) << 62);
            std::printf("%p", p);
        },
        testing::ExitedWithCode(1), "^ERROR: Out of memory\n$");
    EXPECT_EXIT(host_fatal("broken <%s>", "map"), testing::ExitedWithCode(1),
                "^ERROR: broken <map>\n$");
}

// Captured stderr is not a terminal, so each step is a line of its own. The calls ask for steps of
// 2 percent, yet only multiples of 10 are printed.
TEST(HostMessages, ProgressWithoutTerminalIsSparse)
{
    host_set_verbosity(2);
    testing::internal::CaptureStderr();
    for (int i = 0; i <= 200; ++i) host_percent(i, 200, 2);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "0%\n10%\n20%\n30%\n40%\n50%\n60%\n70%\n80%\n90%\n100%\n");
    // A second run starts over.
    testing::internal::CaptureStderr();
    // With three items and a step of 50, the values are 0, 33, 66 and 100 percent. 33 has not
    // reached the next step and is skipped; 66 is the first value past 50.
    host_percent(0, 3, 50);
    host_percent(1, 3, 50);
    host_percent(2, 3, 50);
    host_percent(3, 3, 50);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "0%\n66%\n100%\n");
}

TEST(HostMessages, ProgressOnTerminalIsOneUpdatingLine)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);  // no line-feed translation
    tcsetattr(slave, TCSANOW, &tio);
    // Text still buffered must go to the old stderr before the descriptor is replaced.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);
    host_set_verbosity(2);
    for (int i = 0; i <= 4; ++i) host_percent(i, 4, 25);
    host_percent(0, 2, 50);
    host_message("note");
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The slave side must have no open descriptor left before the read loop below. Only then does
    // read() on the master stop with an error once the output is used up; otherwise it would
    // block.
    close(slave);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(master);
    // A run that reaches 100 percent ends its own line. The second run stops at 0 percent, so the
    // message has to add the line feed before its text.
    EXPECT_EQ(got, "\r   0%\r  25%\r  50%\r  75%\r 100%\n\r   0%\nnote\n");
}

TEST(HostProcesses, ArgumentsReachTheChildUnchanged)
{
    // printf repeats its format for each remaining argument, so every one ends in a bar, and the
    // empty one leaves a bar alone. A shell in between would expand $HOME and split at the
    // semicolon.
    const std::vector<std::string> args = {"%s|",        "a b",        "it's \"quoted\"",
                                           "line\nfeed", "$HOME;ls *", ""};
    FILE* f = host_read_child_output("printf", args);
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(host_close_child_output(f), 0);
    EXPECT_EQ(out, "a b|it's \"quoted\"|line\nfeed|$HOME;ls *||");

    EXPECT_EQ(host_run_child("true", {}), 0);
    // The child's exit status is passed through, while -1 means that no child could be started.
    EXPECT_EQ(host_run_child("sh", {"-c", "exit 7"}), 7);
    EXPECT_EQ(host_run_child("no-such-tool-korvex", {}), -1);
    EXPECT_EQ(host_read_child_output("no-such-tool-korvex", {}), nullptr);
}

TEST(HostProcesses, FindToolLooksBesideTheExecutableThenOnPath)
{
    std::string sh = host_find_tool("sh");
    EXPECT_EQ(sh.substr(sh.size() - 3), "/sh");
    EXPECT_EQ(access(sh.c_str(), X_OK), 0);
    EXPECT_EQ(host_find_tool("/bin/true"), "/bin/true");

    // The same tool beside the running executable and on PATH.
    char self[4096];
    // readlink() adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string exe_dir(self, static_cast<size_t>(n));
    exe_dir.resize(exe_dir.rfind('/'));
    char tmp[] = "/tmp/korvex-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    // The process id keeps the name apart from real tools and from other runs, which may share the
    // executable's directory.
    const std::string tool = "korvex-probe-" + std::to_string(getpid());
    for (const std::string& dir : {exe_dir, std::string(tmp)}) {
        std::FILE* f = std::fopen((dir + "/" + tool).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\nexit 0\n", f);
        std::fclose(f);
        chmod((dir + "/" + tool).c_str(), 0755);
    }
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (std::string(tmp) + ":" + old_path).c_str(), 1);
    // Both copies exist here, so this checks the precedence. Removing the first copy then makes
    // the search fall through to PATH.
    EXPECT_EQ(host_find_tool(tool.c_str()), exe_dir + "/" + tool);
    unlink((exe_dir + "/" + tool).c_str());
    EXPECT_EQ(host_find_tool(tool.c_str()), std::string(tmp) + "/" + tool);
    EXPECT_EQ(host_run_child(tool.c_str(), {}), 0);
    setenv("PATH", old_path.c_str(), 1);
    unlink((std::string(tmp) + "/" + tool).c_str());
    rmdir(tmp);
}

TEST(HostProcesses, ToolInTheWorkingDirectoryIsNeverRun)
{
    // A file named like the tool in the current directory must not be
    // picked up when the tool is neither beside the program nor on PATH.
    char dir[] = "/tmp/korvex-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string tool = "korvex-cwd-probe-" + std::to_string(getpid());
    const std::string path = std::string(dir) + "/" + tool;
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
    chmod(path.c_str(), 0755);
    char old_cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and restored before
    // the directory is removed.
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    // The three calls report a missing tool differently: an empty path, -1 and a null pointer.
    EXPECT_EQ(host_find_tool(tool.c_str()), "");
    EXPECT_EQ(host_run_child(tool.c_str(), {}), -1);
    EXPECT_EQ(host_read_child_output(tool.c_str(), {}), nullptr);
    ASSERT_EQ(chdir(old_cwd), 0);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(HostTempfile, CreatedInTmpdirAndRemovedByFatal)
{
    char dir[] = "/tmp/korvex-tmpdir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("TMPDIR", dir, 1);
    std::string a = host_tempfile(), b = host_tempfile();
    unsetenv("TMPDIR");
    // rfind() with position 0 tests for a prefix.
    EXPECT_EQ(a.rfind(std::string(dir) + "/", 0), 0u);
    EXPECT_NE(a, b);
    struct stat sb;
    EXPECT_EQ(stat(a.c_str(), &sb), 0);
    // The exit happens in a child process that knows both temporary files. The parent then finds
    // them gone from the disk, which also leaves the directory empty for rmdir().
    EXPECT_EXIT(host_fatal("stop"), testing::ExitedWithCode(1), "ERROR: stop");
    EXPECT_NE(stat(a.c_str(), &sb), 0);
    EXPECT_NE(stat(b.c_str(), &sb), 0);
    rmdir(dir);
}
