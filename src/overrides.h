// Overrides files (--overrides=FILE): the findings a packager excuses, one a
// line, each with its reason, kept beside the package as lintian overrides
// are:
//
//     URI_PATTERN TEST_PATTERN [SUBJECT_PATTERN] # reason
//
// Patterns are shell wildcards matched case-insensitively, as -u and -t are:
// the plugin URI, the test name (quoted with "..." when it has spaces) and
// the subject (a port's symbol, a parameter's or UI's URI, the plugin's URI
// for its own table and the runtime table; any subject when left out).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vetter {

struct Override {
    std::string uri_pattern;
    std::string test_pattern;
    std::string subject_pattern;  // empty: any subject
    std::string reason;
    std::string file;   // the overrides file, as given
    uint32_t line = 0;  // in the file, from 1
};

// Reads an overrides file; false with a message naming the file and line
// (or why it cannot be read) in *error.
bool read_overrides(const char* path, std::vector<Override>& out, std::string* error);

// The first override that excuses the test of a subject, or null.
const Override* find_override(const std::vector<Override>& overrides, std::string_view plugin_uri,
                              std::string_view test, std::string_view subject);

}  // namespace vetter
