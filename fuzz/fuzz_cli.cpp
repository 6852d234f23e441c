// The command-line parser on korvex's own options: arguments are the
// input's lines.  --help, --man= and --version (which print and exit) are
// left out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/cli.h"
#include "host/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args{"korvex"};
    size_t start = 0;
    while (start <= text.size() && args.size() < 64) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& a : args)
        if (a.find("help") != std::string::npos || a == "--version" || a.rfind("--man", 0) == 0 ||
            a.find('\0') != std::string::npos)
            return 0;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    host_set_verbosity(0);
    host_parser_reset();
    CliOptions cli{};
    cli_define(cli);
    if (host_parse(static_cast<int>(args.size()), argv.data()) == 0) (void)host_recreate_command();
    host_parser_reset();
    return 0;
}
