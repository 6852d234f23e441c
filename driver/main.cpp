// korvex: atmospheric correction of a hyperspectral radiance cube, or the
// computation of the look-up table alone.  The program parses the command
// line, resolves the run and hands it to the library.
#include "driver/cli.h"
#include "driver/run.h"
#include "host/host.h"
#include "raster/raster.h"

int main(int argc, char** argv)
{
    host_default_passive_wait(argv);
    host_init(argc > 0 ? argv[0] : "korvex");
    // The solver's and the correction's work buffers are taken and given
    // back many times over: keep them on the heap.
    host_reuse_work_buffers();
    // Outputs reach their names together at the very end, with their
    // metadata: a run that fails leaves what the names held untouched.
    host_defer_commits(1);

    CliOptions cli{};
    cli_define(cli);
    if (host_parse(argc, argv) != 0) return 1;

    const Run run = resolve_run(cli);
    korvex_run(run);
    return 0;
}
