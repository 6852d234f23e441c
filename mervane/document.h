// Metadata documents as text: parsing with a bound on nesting, the repair of
// texts that are not UTF-8, the deep merge and the key=value lines of the
// resolved form.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;  // members keep their order

// Metadata documents are a few levels deep; a limit keeps a hostile one
// from exhausting the stack of the recursive steps (merge, copy, output).
constexpr int MAX_NESTING = 100;

// Metadata documents are some kilobytes (a band table of a few thousand
// bands included); a bound keeps a runaway one from filling the disk.
constexpr size_t MAX_DOCUMENT_BYTES = size_t{16} << 20;

enum DocParse { DOC_OK = 0, DOC_INVALID = 1, DOC_TOO_DEEP = 2 };

// Parses a JSON text (bytes that are not UTF-8 repaired first); on
// DOC_TOO_DEEP nothing is built beyond MAX_NESTING levels.
DocParse parse_document(const std::string& text, json* out);

// The text with every byte that is not part of a well-formed UTF-8
// sequence replaced by U+FFFD.
std::string valid_utf8(const std::string& s);

// A document as indented text; texts that are not UTF-8 never stop it.
std::string dump_text(const json& j, int indent);

// Deep merge: objects merge member by member, null deletes, anything else
// replaces.
void deep_merge(json& base, const json& over);

// One key=value line per value below `prefix`, with backslash, line feed
// and carriage return escaped.
std::string kv_lines(const std::string& prefix, const json& j);
