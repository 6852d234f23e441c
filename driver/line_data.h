// The line_data= option, shared by every program that computes band terms:
// one text in each --help and man page, one reader.
#pragma once

#include "host/host.h"

// Defines line_data= (repeatable) in `section` (may be null).
HostOption* line_data_define(const char* section);
// The option's label and description, as --help and the man page give them.
const char* line_data_option_label();
const char* line_data_option_description();

// Reads the line lists of line_data= (comma-separated directories or files)
// and makes them the line set of the band terms.  A file it cannot read
// stops the program naming the file and the line; lists it only partly
// uses are warned about.
void line_data_use(const char* answer);
