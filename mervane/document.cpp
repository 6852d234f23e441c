// Metadata documents as text: parsing with a bound on nesting, the
// repair of texts that are not UTF-8, the deep merge and the key=value
// lines of the resolved form.
#include "mervane/document.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string kv_escape(const std::string& s)
{
    std::string o;
    for (char c : s) {
        if (c == '\\')
            o += "\\\\";
        else if (c == '\n')
            o += "\\n";
        else if (c == '\r')
            o += "\\r";
        else
            o += c;
    }
    return o;
}

std::string number_text(const json& v)
{
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return "nan";
    }
    return v.dump();
}

std::string list_9g(const json& arr)
{
    std::string o;
    for (const json& v : arr) {
        if (!o.empty()) o += ",";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.9g", v.is_number() ? v.get<double>() : NAN);
        o += buf;
    }
    return o;
}

}  // namespace

std::string kv_lines(const std::string& prefix, const json& j)
{
    std::string out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        // Keys that could not be read back as one line are left out.
        if (k.empty() || k.find_first_of("=\n\r\\") != std::string::npos) continue;
        std::string key = prefix.empty() ? k : prefix + "." + k;
        const json& v = *it;
        std::string text;
        if (v.is_object()) {
            out += kv_lines(key, v);
            continue;
        } else if (v.is_null()) {
            continue;
        } else if (v.is_string()) {
            text = v.get<std::string>();
        } else if (v.is_boolean()) {
            text = v.get<bool>() ? "true" : "false";
        } else if (v.is_number()) {
            text = number_text(v);
        } else if (v.is_array()) {
            bool numbers = true;
            for (const json& e : v) numbers = numbers && e.is_number();
            if (key == "bands.wavelength" || key == "bands.fwhm") {
                text = list_9g(v);
            } else if (numbers) {
                for (const json& e : v) text += (text.empty() ? "" : ",") + number_text(e);
            } else {
                text = dump_text(v, -1);
            }
        }
        out += key + "=" + kv_escape(text) + "\n";
    }
    return out;
}

// The text with every byte that is not part of a well-formed UTF-8
// sequence replaced by U+FFFD.  Map names and command lines are byte
// strings and may reach a document in any encoding; JSON holds Unicode.
std::string valid_utf8(const std::string& s)
{
    std::string o;
    o.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Overlong forms, surrogates and code points above U+10FFFF.
            uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
            ok = cp >= (len == 2   ? 0x80u
                        : len == 3 ? 0x800u
                                   : 0x10000u) &&
                 cp <= 0x10FFFFu && !(cp >= 0xD800u && cp <= 0xDFFFu);
        }
        if (ok) {
            o.append(s, i, len);
            i += len;
        } else {
            o += "\xef\xbf\xbd";
            ++i;
        }
    }
    return o;
}

// A document as indented text; texts that are not UTF-8 never stop it.
std::string dump_text(const json& j, int indent)
{
    return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Deep merge: objects merge member by member, null deletes, anything else
// replaces.
void deep_merge(json& base, const json& over)
{
    if (!over.is_object() || !base.is_object()) {
        base = over;
        return;
    }
    for (auto it = over.begin(); it != over.end(); ++it) {
        if (it->is_null()) {
            base.erase(it.key());
        } else if (it->is_object() && base.contains(it.key()) && base[it.key()].is_object()) {
            deep_merge(base[it.key()], *it);
        } else {
            base[it.key()] = *it;
        }
    }
}

DocParse parse_document(const std::string& text, json* out)
{
    struct TooDeep {};
    json::parser_callback_t bound = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= MAX_NESTING)
            throw TooDeep{};
        return true;
    };
    try {
        *out = json::parse(valid_utf8(text), bound, false);
    } catch (const TooDeep&) {
        *out = json();
        return DOC_TOO_DEEP;
    }
    return out->is_discarded() ? DOC_INVALID : DOC_OK;
}
