// Output products around the correction: format and cell type of the
// output cubes and quick-look pictures.
#pragma once

#include "driver/cli.h"
#include "driver/run.h"

// Sets the format, layout and cell type of the output cubes (`run.output`)
// and records the quick-look pictures in `run`; fatal on a bad request,
// before any work.
void setup_output_products(const CliOptions& cli, Run& run);

// Writes the quick-look pictures of the finished reflectance cube, read
// where it waits for its name; they take their names with the outputs.
void write_quicklooks(const Run& run);

// Writes the STAC items beside the committed output cubes, when asked for.
void write_stac_items(const Run& run);

// Says how outputs in the input's sensor geometry carry the longitude and
// latitude of their cells, when they do.
void report_geolocation(const Run& run);
