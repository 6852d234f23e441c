// Output products around the correction: format and cell type of the
// output cubes, quick-look pictures.
#include "driver/output_products.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "driver/stac.h"
#include "host/host.h"
#include "raster/raster.h"

// Format, layout and cell type of the output cubes, and the quick-look
// pictures, checked before any work.
void setup_output_products(const CliOptions& cli, Run& run)
{
    const RunFiles& f = run.files;
    HostCubeFormat fmt;
    fmt.format = cli_given(cli.format) ? cli.format->answer : "";
    // A type text other than the two tested names falls through to 32-bit float with no message
    // here, the same result as leaving type= out.
    std::string type = cli_given(cli.type) ? cli.type->answer : "float32";
    fmt.type = type == "int16"     ? HOST_CUBE_INT16
               : type == "float64" ? HOST_CUBE_FLOAT64
                                   : HOST_CUBE_FLOAT32;
    if (cli_given(cli.creation_options)) {
        std::string list = cli.creation_options->answer;
        // p may equal the length of the list, so an empty last item is still visited and then
        // skipped, like one between doubled commas. For "A=1,B=22" the first pass takes characters
        // 0 to 2 and moves p to 4; the second runs to the end at 8 and moves p to 9, which ends
        // the loop. A comma is a separator wherever it stands, so a value cannot contain one.
        for (size_t p = 0; p <= list.size();) {
            size_t q = list.find(',', p);
            if (q == std::string::npos) q = list.size();
            std::string item = list.substr(p, q - p);
            if (!item.empty()) {
                // "KEY=" and "KEY=a=b" pass this test, while "KEY" and "=a" end the run.
                if (item.find('=') == std::string::npos || item[0] == '=')
                    host_fatal(_("creation_options=: <%s> is not a KEY=VALUE pair"), item.c_str());
                fmt.creation_options.push_back(item);
            }
            p = q + 1;
        }
    }
    // Stored before the checks below because host_raster3d_format_problem() is handed run.output
    // as a whole, so both the format and the grid must be settled by then.
    run.output.format = fmt;
    if (cli_given(cli.grid) && std::string(cli.grid->answer) == "glt") {
        if (!f.input || !f.output) host_fatal("%s", _("grid=glt needs input= and output="));
        const std::string problem = host_grid_set_glt(run.output.grid, f.input);
        if (!problem.empty()) host_fatal("%s", problem.c_str());
    }
    for (const char* path : {f.output, f.uncertainty})
        if (path) {
            std::string problem = host_raster3d_format_problem(path, run.output);
            if (!problem.empty()) host_fatal("%s", problem.c_str());
        }
    if (cli_given(cli.spectra)) {
        if (!f.output || !cli_given(cli.pixels))
            host_fatal("%s", _("spectra= needs output= and pixels=ROW,COL[;ROW,COL...]"));
        std::string list = cli.pixels->answer;
        for (size_t p = 0; p < list.size();) {
            size_t q = list.find(';', p);
            if (q == std::string::npos) q = list.size();
            std::string item = list.substr(p, q - p);
            int r = -1, c = -1;
            // The extra %c catches trailing text: "3,4" converts two fields and passes, "3,4x"
            // converts three and "3" only one, so both are refused. An empty item between two
            // semicolons is refused as well, but a single semicolon at the end is harmless because
            // the loop stops at the end of the list.
            char tail = 0;
            if (std::sscanf(item.c_str(), "%d,%d%c", &r, &c, &tail) != 2 || r < 0 || c < 0)
                host_fatal(_("pixels=: <%s> is not ROW,COL (0-based)"), item.c_str());
            run.spectra_pixels.emplace_back(r, c);
            p = q + 1;
        }
        // A pixel off the cube is refused now, not after the correction.  The
        // plot reads the written cube, so on a lookup table's map grid the
        // pixels are the map's.
        const RasterGrid& region = run.output.grid;
        const HostGlt* glt = region.glt.get();
        // Indices are 0-based, so a cube of 100 rows accepts rows 0 to 99. With neither a lookup
        // table nor a valid region the size is unknown and the pixels go unchecked here.
        const int rows = glt ? glt->rows : region.rows, cols = glt ? glt->cols : region.cols;
        const char* cube = glt ? f.output : (f.input ? f.input : "");
        if (region.valid || glt)
            for (const auto& [r, c] : run.spectra_pixels)
                if (r >= rows || c >= cols)
                    host_fatal(_("pixels=: %d,%d lies outside the %d x %d cube <%s>"), r, c, rows,
                               cols, cube);
        // This keeps the option's own pointer, not a copy, so the option text must live as long as
        // the run uses it. A non-null pointer is also what makes write_quicklooks() draw the plot.
        run.spectra = cli.spectra->answer;
    }
    run.stac = cli_given(cli.stac) && std::string(cli.stac->answer) == "yes";
    if (run.stac)
        for (const char* path : {f.output, f.uncertainty})
            if (path) host_check_output_path(stac_item_path(path).c_str(), "stac", run.output);
    if (cli_given(cli.quicklook)) {
        if (!f.output) host_fatal("%s", _("quicklook= needs output="));
        run.quicklook = cli.quicklook->answer;
    }
    for (const HostOption* o : {cli.quicklook, cli.spectra})
        if (cli_given(o)) host_check_output_path(o->answer, o->key, run.output);
}

void write_quicklooks(const Run& run)
{
    const RunFiles& f = run.files;
    // The cube is read where it waits for its name.
    const std::string pending = host_pending_path(f.output);
    // cube may point into the buffer of `pending`, so that string has to stay alive and unchanged
    // until both pictures are written. An empty pending path means the cube is read under its
    // final name.
    const char* cube = pending.empty() ? f.output : pending.c_str();
    if (run.quicklook) {
        if (host_write_quicklook(cube, run.quicklook) != 0)
            host_fatal(_("Cannot write the quick-look <%s>: %s"), run.quicklook, host_last_error());
        host_message(_("Quick-look written to <%s>"), run.quicklook);
    }
    if (run.spectra) {
        if (host_write_spectra_plot(cube, run.spectra_pixels, run.spectra) != 0)
            host_fatal(_("Cannot write the spectra plot <%s>: %s"), run.spectra, host_last_error());
        host_message(_("Spectra plot written to <%s>"), run.spectra);
    }
}

// Both items take the same grid, the one settled in setup_output_products(), which has also passed
// their paths to the output check.
void write_stac_items(const Run& run)
{
    const RunFiles& f = run.files;
    if (!run.stac) return;
    if (f.output) write_stac_item(f.output, "reflectance", run.output.grid);
    if (f.uncertainty) write_stac_item(f.uncertainty, "uncertainty", run.output.grid);
}

// Only prints messages. The lookup table case comes first and returns, since those outputs lie on
// a map grid and no longer in sensor geometry.
void report_geolocation(const Run& run)
{
    const char* out = run.files.output;
    if (out && run.output.grid.glt) {
        host_message(
            _("Map grid: the outputs are written on the grid of the input's geometry "
              "lookup table, each cell from the corrected cell it names"));
        return;
    }
    const std::string source = host_grid_geolocation(run.output.grid);
    if (!out || source.empty()) return;
    // For "refl.tif" the side file is "refl.tif.lonlat.tif". Its presence on disk picks the
    // wording, so this has to run after the outputs are written; earlier, the message would name
    // the cube itself as the carrier of the coordinates.
    const std::string side = std::string(out) + ".lonlat.tif";
    if (host_path_kind(side.c_str()) == HOST_PATH_FILE)
        host_message(_("Sensor geometry: cell longitude/latitude from %s written to <%s> and "
                       "named in the output's GEOLOCATION metadata (gdalwarp -geoloc maps it)"),
                     source.c_str(), side.c_str());
    else
        host_message(_("Sensor geometry: cell longitude/latitude from %s written as the lon/lat "
                       "coordinates of <%s> (gdalwarp -geoloc maps it)"),
                     source.c_str(), out);
}
