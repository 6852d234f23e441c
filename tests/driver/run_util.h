// Helpers of the driver tests: running the built executables with their
// output captured, scratch directories and small files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs programs as child processes and hands back their exit status and captured output, with the
// small file helpers that such runs need. A caller first makes a scratch directory, passes its
// path to each run, which leaves its two capture files there, and removes the tree at the end.
// Children inherit the caller's environment through this global.
extern char** environ;

namespace drvtest {

struct RunResult {
    int status = -1;   // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

inline std::string read_file(const std::string& path)
{
    // A file that can't be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text, bool executable = false)
{
    {
        // The inner block closes the stream, so the text is flushed and no write handle is left
        // when the file is made executable and later run.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    if (executable)
        chmod(path.c_str(), 0755);
}

inline bool file_exists(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

inline std::string make_scratch_dir(const char* tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/korvex_" + tag + "_XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, hence the mutable string; on failure the result is
    // empty, which remove_tree ignores.
    char* made = mkdtemp(templ.data());
    return made ? std::string(made) : std::string();
}

inline void remove_tree(const std::string& dir)
{
    if (dir.empty() || dir == "/")
        return;
    pid_t pid;
    // The "--" keeps a path with a leading dash from being read as an option.
    const char* argv[] = {"rm", "-rf", "--", dir.c_str(), nullptr};
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        int st;
        waitpid(pid, &st, 0);
    }
}

// Runs `exe` with `args` (no shell), stdout and stderr captured in files of
// `scratch`.  `env_extra` entries (NAME=value) are added to the environment.
inline RunResult run_exe(const std::string& exe, const std::vector<std::string>& args,
                         const std::string& scratch, const std::vector<std::string>& env_extra = {})
{
    RunResult r;
    std::string out_path = scratch + "/.stdout", err_path = scratch + "/.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Files, unlike pipes, can't fill up and block the child while the parent waits. O_TRUNC drops
    // the output of an earlier run in the same directory.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        env_store.emplace_back(*e);
    for (const std::string& e : env_extra)
        env_store.push_back(e);
    std::vector<char*> envp;
    // Pointers are taken only once env_store is complete, as a growing vector may move its
    // strings.
    for (std::string& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

inline std::string korvex_exe()
{
    return std::string(KORVEX_BIN_DIR) + "/korvex";
}

inline std::string mervane_exe()
{
    return std::string(KORVEX_BIN_DIR) + "/mervane";
}

}  // namespace drvtest
