/*
 * Turns overrides files into a list of rules and looks findings up in it. read_overrides cuts the
 * reason off each line, splits the rest into fields with next_field and appends one rule per line
 * that has any. find_override later scans that list in order, so a rule added earlier wins over a
 * later one that also matches.
 */
#include "overrides.h"

#include <fnmatch.h>

#include <cctype>
#include <fstream>

namespace vetter {
namespace {

// fnmatch needs a terminated string, which a view need not be, hence the copy. Without
// FNM_PATHNAME, '*' also matches '/', so one star can span several parts of a URI.
bool matches(const std::string& pattern, std::string_view text) {
    const std::string subject(text);
    return fnmatch(pattern.c_str(), subject.c_str(), FNM_CASEFOLD) == 0;
}

void skip_space(std::string_view& rest) {
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())) != 0) rest.remove_prefix(1);
}

// The next field: a run of non-space characters, or text in double quotes.
// False for an unterminated quote.
bool next_field(std::string_view& rest, std::string& field) {
    // At the end of the line this succeeds with an empty field, so callers tell a left-out field
    // by its emptiness, not by the result.
    skip_space(rest);
    field.clear();
    if (rest.empty()) return true;
    if (rest.front() == '"') {
        // For `"a b" c`, end is 4: the field is the 3 characters from 1, and 5 are removed,
        // leaving ` c`.
        const std::size_t end = rest.find('"', 1);
        if (end == std::string_view::npos) return false;
        field = rest.substr(1, end - 1);
        rest.remove_prefix(end + 1);
        return true;
    }
    std::size_t n = 0;
    while (n < rest.size() && std::isspace(static_cast<unsigned char>(rest[n])) == 0) ++n;
    field = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
}

std::string trimmed(std::string_view text) {
    skip_space(text);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// Appends to out, so several files can share one list; rules read before a bad line stay in it.
bool read_overrides(const char* path, std::vector<Override>& out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = std::string("Unable to read the overrides file `") + path + "'";
        return false;
    }
    std::string text;
    for (uint32_t number = 1; std::getline(in, text); ++number) {
        std::string_view line = text;
        std::string reason;
        // A '#' outside quotes starts the reason.
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            if (line[i] == '#' && !quoted) {
                reason = trimmed(line.substr(i + 1));
                line = line.substr(0, i);
                break;
            }
        }
        Override o;
        o.file = path;
        o.line = number;
        o.reason = std::move(reason);
        std::string extra;
        const bool ok = next_field(line, o.uri_pattern) && next_field(line, o.test_pattern) &&
                        next_field(line, o.subject_pattern) && next_field(line, extra);
        // An unterminated first quote also leaves uri_pattern empty; testing ok sends it to the
        // error below instead of skipping it.
        if (o.uri_pattern.empty() && ok) continue;  // blank, or a comment line
        if (!ok || o.test_pattern.empty() || !extra.empty()) {
            *error = std::string(path) + ":" + std::to_string(number) +
                     ": expected URI_PATTERN TEST_PATTERN [SUBJECT_PATTERN] [# reason]";
            return false;
        }
        out.push_back(std::move(o));
    }
    return true;
}

const Override* find_override(const std::vector<Override>& overrides, std::string_view plugin_uri,
                              std::string_view test, std::string_view subject) {
    for (const Override& o : overrides) {
        if (!matches(o.uri_pattern, plugin_uri) || !matches(o.test_pattern, test)) continue;
        if (!o.subject_pattern.empty() && !matches(o.subject_pattern, subject)) continue;
        return &o;
    }
    return nullptr;
}

}  // namespace vetter
