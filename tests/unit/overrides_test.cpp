// The lines of an overrides file, and which override excuses what.
#include "overrides.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vetter {
namespace {

// The overrides read from a file holding the text, or the error.
struct Read {
    bool ok;
    std::vector<Override> overrides;
    std::string error;
};

Read read(const std::string& text) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/vetter-overrides-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before read_overrides opens it.
    std::ofstream(path) << text;
    Read r;
    r.ok = read_overrides(path, r.overrides, &r.error);
    // The path has no colon, so the first one found is the one before the line number, as in
    // ":2:".
    if (!r.ok) r.error = r.error.substr(r.error.find(':'));  // without the file's name
    std::remove(path);
    return r;
}

TEST(Overrides, Lines) {
    struct Case {
        const char* line;
        const char* uri;
        const char* test;
        const char* subject;
        const char* reason;
    };
    const Case cases[] = {
        {"urn:a Test", "urn:a", "Test", "", ""},
        {"urn:a \"Plugin Version Minor\" in # not kept", "urn:a", "Plugin Version Minor", "in", "not kept"},
        {"  urn:* \"Port *\"   #   spaces around  ", "urn:*", "Port *", "", "spaces around"},
        {"urn:a \"a # in quotes\" # the reason", "urn:a", "a # in quotes", "", "the reason"},
        {"urn:a Test#tight", "urn:a", "Test", "", "tight"},
    };
    for (const Case& c : cases) {
        const Read r = read(std::string("# a comment\n\n") + c.line + "\n");
        ASSERT_TRUE(r.ok) << c.line << ": " << r.error;
        ASSERT_EQ(r.overrides.size(), 1u) << c.line;
        const Override& o = r.overrides[0];
        EXPECT_EQ(o.uri_pattern, c.uri) << c.line;
        EXPECT_EQ(o.test_pattern, c.test) << c.line;
        EXPECT_EQ(o.subject_pattern, c.subject) << c.line;
        EXPECT_EQ(o.reason, c.reason) << c.line;
        EXPECT_EQ(o.line, 3u) << c.line;
    }
}

TEST(Overrides, MalformedLinesNameTheirNumber) {
    // In turn: no test, a quote left open, a word after the subject, and a # that turns the test
    // into a reason.
    for (const char* line : {"urn:a", "urn:a \"Test", "urn:a Test subject extra", "urn:a # Test"}) {
        const Read r = read(std::string("urn:ok Test\n") + line + "\n");
        EXPECT_FALSE(r.ok) << line;
        EXPECT_EQ(r.error.substr(0, 3), ":2:") << line;
    }
}

TEST(Overrides, FirstMatchingLineExcuses) {
    const Read r = read(
        "urn:x:* \"plugin name\" # any subject\n"
        "urn:y \"Port *\" in* # inputs only\n"
        "urn:y \"Port *\"\n");
    ASSERT_TRUE(r.ok);
    // Gives the line of the override found, or 0 for none, which cannot be mistaken for a line
    // because they count from 1.
    const auto line = [&](const char* uri, const char* test, const char* subject) {
        const Override* o = find_override(r.overrides, uri, test, subject);
        return o != nullptr ? static_cast<int>(o->line) : 0;
    };
    EXPECT_EQ(line("urn:x:1", "Plugin Name", "urn:x:1"), 1);  // case does not matter
    // The pattern urn:x:* needs the second colon, which this URI lacks.
    EXPECT_EQ(line("urn:x", "Plugin Name", "urn:x"), 0);
    EXPECT_EQ(line("urn:y", "Port Range", "in_l"), 2);
    EXPECT_EQ(line("urn:y", "Port Range", "out"), 3);
    EXPECT_EQ(line("urn:y", "Plugin Name", "urn:y"), 0);
}

}  // namespace
}  // namespace vetter
