// The process-wide state of the host layer (program name, verbosity, the
// command-line definitions and answers, temporary files, child processes),
// shared by its source files.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "host/host.h"

struct HostState {
    std::string program = "korvex";
    int verbosity = 2;
    int overwrite = 0;
    int pct_last = -1;  // last percent printed by host_percent
    HostModule module{};
    std::deque<HostOption> options;
    std::deque<HostFlag> flags;
    std::deque<std::string> answers;                     // storage of parsed answers
    std::vector<int> given;                              // per option: answered on the command line
    std::vector<std::pair<std::string, int>> tempfiles;  // path, guard slot
    struct Child {
        pid_t pid;
        int err_fd;  // captured error stream
        std::string tool;
    };
    std::map<FILE*, Child> children;
    bool parsed_overwrite = false, parsed_verbose = false, parsed_quiet = false;
};

HostState& host_internal_state();
