// The line_data= option and its reader.
#include "driver/line_data.h"

#include <algorithm>
#include <string>
#include <vector>

#include "rt/lines.h"
#include "rt/lines_io.h"

const char* line_data_option_label()
{
    return _("Directories of HITRAN line lists");
}

const char* line_data_option_description()
{
    return _(
        "Directories (or files) of line lists for absorption=lines: 160-character HITRAN "
        ".par records or HAPI .data tables (with their .header), any of the HITRAN "
        "molecules 1-7 (H2O, CO2, O3, N2O, CO, CH4, O2). A molecule found there replaces "
        "the built-in O2 or CO lines, or its 6S band model; repeat the option or separate "
        "by commas");
}

// Fills every field the host reads for this option; the label and description come from the two
// functions above, so the texts have one source. A null section leaves the option ungrouped and is
// never passed to the translation call.
HostOption* line_data_define(const char* section)
{
    HostOption* opt = host_define_option();
    opt->key = "line_data";
    opt->type = HOST_TYPE_STRING;
    opt->required = 0;
    opt->multiple = 1;
    opt->answer = nullptr;
    opt->options = nullptr;
    opt->label = line_data_option_label();
    opt->description = line_data_option_description();
    opt->guisection = section ? _(section) : nullptr;
    return opt;
}

void line_data_use(const char* answer)
{
    std::vector<std::string> paths;
    std::string all = answer;
    // The end of the text counts as a comma, and an empty piece is skipped. For "a,,b" the pieces
    // are "a" at 0 to 1, nothing at 2, and "b" at 3 to 4; then a is 5, past the size of 4, and the
    // loop ends.
    for (size_t a = 0; a <= all.size();) {
        const size_t b = std::min(all.find(',', a), all.size());
        if (b > a) paths.push_back(all.substr(a, b - a));
        a = b + 1;
    }
    LineSet set;
    LineReadNotes notes;
    const std::string e = line_set_read(paths, &set, &notes);
    // An empty text means success. Any error stops the program here, before the active line set is
    // touched.
    if (!e.empty()) host_fatal(_("line_data=%s: %s"), answer, e.c_str());
    for (const std::string& s : notes.skipped) host_warning(_("line_data: %s"), s.c_str());
    for (const LineSource& src : set.sources)
        if (!src.builtin && src.lines == 0)
            host_warning(_("line_data: no line of %s in %s is strong enough to matter (%lld "
                           "under the cut); %s stays on the band model"),
                         line_molecule_name(src.molecule), src.files.c_str(),
                         static_cast<long long>(src.dropped), line_molecule_name(src.molecule));
    host_verbose_message(_("Line data: %s"), set.description.c_str());
    // Comes last, when the set is complete. It must run before a LUT record is built, because
    // made_for_json records the description of the active set.
    line_set_use(set);
}
