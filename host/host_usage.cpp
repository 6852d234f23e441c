// The help text and the manual page of a program, from its option table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/host_internal.h"
#include "host/host_state.h"

namespace {

// Turns the table of options and flags into two texts, plain help for a terminal and roff source
// for a man page. Both printers read the shared HostState when called and write straight to the
// given stream, so the table and the module description must be filled in first. Options keep
// their table order within a section, and one without a key gets no entry. The man page passes
// labels and descriptions through roff(), while the help prints them as they stand.
HostState& st()
{
    return host_internal_state();
}

// The value kind wins over the type, so a string option that takes a file shows as key=file. The
// help's type line looks at the type alone and uses other words: key=float there goes with
// "double".
const char* type_name(const HostOption& o)
{
    if (o.value_kind == HOST_VALUE_FILE) return "file";
    if (o.value_kind == HOST_VALUE_MAP) return "name";
    switch (o.type) {
        case HOST_TYPE_DOUBLE:
            return "float";
        case HOST_TYPE_INTEGER:
            return "integer";
        default:
            return "string";
    }
}

// Prints `text` with every line indented by `indent` blanks.
void print_indented(FILE* out, const char* text, int indent)
{
    const char* p = text;
    // Each round prints up to the next newline, or to the end when none is left. A text ending in
    // a newline therefore gives one more line holding just the blanks.
    while (true) {
        const char* nl = std::strchr(p, '\n');
        size_t len = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
        // The empty string padded to width indent makes the blanks; the precision is needed
        // because the line is not null-terminated at len.
        std::fprintf(out, "%*s%.*s\n", indent, "", static_cast<int>(len), p);
        if (!nl) break;
        p = nl + 1;
    }
}

}  // namespace

void host_usage(FILE* out)
{
    HostState& s = st();
    std::fprintf(out, "%s\n", host_tr("Description:"));
    if (s.module.description) print_indented(out, s.module.description, 1);
    if (!s.module.keywords.empty()) {
        std::fprintf(out, "\n%s\n ", host_tr("Keywords:"));
        for (size_t i = 0; i < s.module.keywords.size(); ++i)
            std::fprintf(out, "%s%s", i ? ", " : "", s.module.keywords[i]);
        std::fputc('\n', out);
    }
    // The synopsis, wrapped at 78 columns.
    std::vector<std::string> words;
    if (!s.flags.empty()) {
        std::string w = "[-";
        for (const HostFlag& f : s.flags) w += f.key;
        words.push_back(w + "]");
    }
    for (const HostOption& o : s.options) {
        if (!o.key) continue;
        std::string w = std::string(o.key) + "=" + type_name(o);
        words.push_back(o.required ? w : "[" + w + "]");
    }
    for (const char* w : {"[--overwrite]", "[--help]", "[--verbose]", "[--quiet]"})
        words.push_back(w);
    std::fprintf(out, "\n%s\n %s", host_tr("Usage:"), s.program.c_str());
    // Counts the blank and the name already printed. For korvex col starts at 7, so a first word
    // of 70 characters ends at 78 and stays, while one of 71 moves to the next line.
    size_t col = 1 + s.program.size();
    for (const std::string& w : words) {
        if (col + 1 + w.size() > 78) {
            std::fprintf(out, "\n   ");
            // Each word brings its own leading blank, so continued lines start after four. A word
            // longer than the line is not split.
            col = 3;
        }
        std::fprintf(out, " %s", w.c_str());
        col += 1 + w.size();
    }
    std::fputc('\n', out);

    // Parameters grouped by section, sections in order of first appearance.
    std::vector<std::string> sections;
    for (const HostOption& o : s.options) {
        std::string sec = o.guisection ? o.guisection : "";
        bool seen = false;
        for (const std::string& x : sections) seen = seen || x == sec;
        if (!seen) sections.push_back(sec);
    }
    std::fprintf(out, "\n%s\n", host_tr("Parameters:"));
    for (const std::string& sec : sections) {
        // The unnamed section gets a heading just when there is another section to tell it from.
        if (!sec.empty())
            std::fprintf(out, "\n [%s]\n", sec.c_str());
        else if (sections.size() > 1)
            std::fprintf(out, "\n [%s]\n", host_tr("Options"));
        for (const HostOption& o : s.options) {
            if (!o.key || (o.guisection ? o.guisection : "") != sec) continue;
            std::fprintf(out, "  %s=%s%s\n", o.key, type_name(o),
                         o.required ? host_tr(" (required)") : "");
            if (o.label) print_indented(out, o.label, 8);
            if (o.description) print_indented(out, o.description, 8);
            std::fprintf(out, "        %s %s\n", host_tr("type:"),
                         o.type == HOST_TYPE_DOUBLE    ? "double"
                         : o.type == HOST_TYPE_INTEGER ? "integer"
                                                       : "string");
            if (o.options) std::fprintf(out, "        %s %s\n", host_tr("options:"), o.options);
            if (o.answer) std::fprintf(out, "        %s %s\n", host_tr("default:"), o.answer);
        }
    }
    std::fprintf(out, "\n%s\n", host_tr("Flags:"));
    for (const HostFlag& f : s.flags) {
        std::fprintf(out, "  -%c", f.key);
        if (f.guisection) std::fprintf(out, "  [%s]", f.guisection);
        std::fputc('\n', out);
        if (f.label) print_indented(out, f.label, 8);
        if (f.description) print_indented(out, f.description, 8);
    }
    // These switches are not in the flag table, so they are written out here. host_man_page
    // repeats the same strings, and a change of wording belongs in both.
    std::fprintf(out, "  --overwrite\n        %s\n",
                 host_tr("Allow output files to overwrite existing files"));
    std::fprintf(out, "  --help\n        %s\n", host_tr("Print usage summary"));
    std::fprintf(out, "  --version\n        %s\n", host_tr("Print the version and exit"));
    std::fprintf(out, "  --verbose\n        %s\n", host_tr("Verbose module output"));
    std::fprintf(out, "  --quiet\n        %s\n", host_tr("Quiet module output"));
}

namespace {

// Text for a man page: backslashes escaped, a line starting with '.' or '\''
// guarded, hyphens as minus signs.
std::string roff(const std::string& text)
{
    std::string out;
    // True at the start so that the first character is guarded too. The guard prints nothing and
    // the character itself still follows: ".5-1" becomes "\&.5\-1".
    bool line_start = true;
    for (char ch : text) {
        if (line_start && (ch == '.' || ch == '\'')) out += "\\&";
        if (ch == '\\')
            out += "\\e";
        else if (ch == '-')
            out += "\\-";
        else
            out += ch;
        line_start = ch == '\n';
    }
    return out;
}

}  // namespace

// A null name_line gives an empty summary. Text is escaped piece by piece before it joins the
// markup, since roff() on a finished line would turn font changes such as \fB into printed
// backslashes.
void host_man_page(FILE* out, const char* name_line)
{
    HostState& s = st();
    std::string upper = s.program;
    // The cast to unsigned char is needed because toupper is undefined for the negative values a
    // plain char can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::fprintf(out, ".TH %s 1 \"\" \"%s %s\" \"User Commands\"\n", upper.c_str(),
                 roff(s.program).c_str(), host_version());
    std::fprintf(out, ".SH NAME\n%s \\- %s\n", roff(s.program).c_str(),
                 roff(name_line ? name_line : "").c_str());
    std::fprintf(out, ".SH SYNOPSIS\n.B %s\n", roff(s.program).c_str());
    if (!s.flags.empty()) {
        std::string w;
        for (const HostFlag& f : s.flags) w += f.key;
        std::fprintf(out, "[\\fB\\-%s\\fR]\n", roff(w).c_str());
    }
    for (const HostOption& o : s.options) {
        if (!o.key) continue;
        // Each option takes its own source line and the formatter fills them into a paragraph, so
        // no column count is needed here.
        std::fprintf(out, "%s\\fB%s\\fR=\\fI%s\\fR%s\n", o.required ? "" : "[", roff(o.key).c_str(),
                     type_name(o), o.required ? "" : "]");
    }
    std::fprintf(out,
                 "[\\fB\\-\\-overwrite\\fR] [\\fB\\-\\-verbose\\fR] "
                 "[\\fB\\-\\-quiet\\fR]\n.br\n.B %s\n\\fB\\-\\-help\\fR | "
                 "\\fB\\-\\-version\\fR\n",
                 roff(s.program).c_str());
    std::fprintf(out, ".SH DESCRIPTION\n%s\n",
                 roff(s.module.description ? s.module.description : "").c_str());
    if (!s.module.keywords.empty()) {
        std::string k;
        for (size_t i = 0; i < s.module.keywords.size(); ++i)
            k += std::string(i ? ", " : "") + s.module.keywords[i];
        std::fprintf(out, ".PP\nKeywords: %s.\n", roff(k).c_str());
    }
    // Every option, by section in order of first appearance, as --help.
    std::vector<std::string> sections;
    for (const HostOption& o : s.options) {
        std::string sec = o.guisection ? o.guisection : "";
        if (std::find(sections.begin(), sections.end(), sec) == sections.end())
            sections.push_back(sec);
    }
    std::fprintf(out, ".SH OPTIONS\n");
    for (const std::string& sec : sections) {
        if (!sec.empty()) std::fprintf(out, ".SS %s\n", roff(sec).c_str());
        for (const HostOption& o : s.options) {
            if (!o.key || (o.guisection ? o.guisection : "") != sec) continue;
            // After .TP the next line is the tag and what follows is its indented body, so the key
            // must come first and stay on one line.
            std::fprintf(out, ".TP\n\\fB%s\\fR=\\fI%s\\fR%s\n", roff(o.key).c_str(), type_name(o),
                         o.required ? roff(host_tr(" (required)")).c_str() : "");
            // "Input" and "Name of the map" give "Input. Name of the map"; with one of them absent
            // no separator is added.
            std::string text = o.label ? o.label : "";
            if (o.description) text += (text.empty() ? "" : ". ") + std::string(o.description);
            std::fprintf(out, "%s\n", roff(text).c_str());
            // Without .br the choices would be filled into the last line of the description.
            if (o.options)
                std::fprintf(out, ".br\n%s %s\n", roff(host_tr("Choices:")).c_str(),
                             roff(o.options).c_str());
            if (o.answer)
                std::fprintf(out, ".br\n%s %s\n", roff(host_tr("Default:")).c_str(),
                             roff(o.answer).c_str());
        }
    }
    std::fprintf(out, ".SH FLAGS\n");
    for (const HostFlag& f : s.flags) {
        std::fprintf(out, ".TP\n\\fB\\-%c\\fR\n", f.key);
        std::string text = f.label ? f.label : "";
        if (f.description) text += (text.empty() ? "" : ". ") + std::string(f.description);
        std::fprintf(out, "%s\n", roff(text).c_str());
    }
    const std::pair<const char*, const char*> standard[] = {
        {"overwrite", "Allow output files to overwrite existing files"},
        {"help", "Print usage summary"},
        {"version", "Print the version and exit"},
        {"verbose", "Verbose module output"},
        {"quiet", "Quiet module output"}};
    // The keys are written unescaped, which works because none holds a hyphen or a backslash.
    for (const auto& [key, text] : standard)
        std::fprintf(out, ".TP\n\\fB\\-\\-%s\\fR\n%s\n", key, roff(host_tr(text)).c_str());
}
