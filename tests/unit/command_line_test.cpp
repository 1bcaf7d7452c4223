#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "cli.h"

namespace vetter {
namespace {

struct Parsed {
    ParseResult result;
    Options st;
    int first_uri = 0;
    std::vector<std::string> storage;
};

// Parses a command line (argv[0] is added); the strings stay alive in the
// result because whitelist rules borrow them.
void parse(Parsed& p, std::initializer_list<const char*> args) {
    p.storage.assign({"vetter"});
    for (const char* a : args) p.storage.emplace_back(a);
    std::vector<char*> argv;
    for (std::string& s : p.storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    p.result = parse_command_line(p.st, static_cast<int>(argv.size() - 1), argv.data(), &p.first_uri);
}

TEST(CommandLine, IncludeDirsEndInSlash) {
    Parsed p;
    parse(p, {"-I", "/a/b", "-I", "/a/b/", "-I", "", "urn:x"});
    ASSERT_EQ(p.result, ParseResult::RUN);
    EXPECT_EQ(p.st.include_dirs, (std::vector<std::string>{"/a/b/", "/a/b/", "/"}));
    EXPECT_EQ(p.first_uri, 7);
}

TEST(CommandLine, WhitelistInReverseOrder) {
    Parsed p;
    parse(p, {"-t", "Z", "-u", "A", "-t", "X", "-u", "B", "-t", "Y", "-u", "W", "urn:x"});
    ASSERT_EQ(p.result, ParseResult::RUN);
    ASSERT_EQ(p.st.whitelist.size(), 3u);
    EXPECT_STREQ(p.st.whitelist[0].uri_pattern, "B");
    EXPECT_STREQ(p.st.whitelist[0].test_pattern, "Y");
    EXPECT_STREQ(p.st.whitelist[1].uri_pattern, "A");
    EXPECT_STREQ(p.st.whitelist[1].test_pattern, "X");
    EXPECT_EQ(p.st.whitelist[2].uri_pattern, nullptr);
    EXPECT_STREQ(p.st.whitelist[2].test_pattern, "Z");
}

TEST(CommandLine, Masks) {
    struct Case {
        std::initializer_list<const char*> args;
        uint32_t show;
        uint32_t error;
        bool pack;
    };
    const Case cases[] = {
        {{"urn:x"}, 12, 8, true},
        {{"-S", "all", "urn:x"}, 30, 8, true},
        {{"-S", "noall", "urn:x"}, 8, 8, true},
        {{"-S", "everything", "-E", "pass", "-M", "packing", "urn:x"}, 12, 8, true},
        {{"-E", "nowarn", "urn:x"}, 8, 8, true},
        {{"-S", "warn", "-E", "nowarn", "urn:x"}, 8, 8, true},
        {{"-E", "nowarn", "-S", "warn", "urn:x"}, 12, 8, true},
        {{"-E", "all", "-S", "nonote", "urn:x"}, 12, 14, true},
        {{"-S", "pass", "-S", "note", "-S", "nopass", "urn:x"}, 14, 8, true},
        {{"-M", "nopack", "urn:x"}, 12, 8, false},
        {{"-M", "nopack", "-M", "pack", "urn:x"}, 12, 8, true},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(p, c.args);
        ASSERT_EQ(p.result, ParseResult::RUN);
        EXPECT_EQ(p.st.show_mask, c.show) << *c.args.begin();
        EXPECT_EQ(p.st.error_mask, c.error) << *c.args.begin();
        EXPECT_EQ(p.st.pack, c.pack) << *c.args.begin();
    }
}

TEST(CommandLine, FlagsAndEndOfOptions) {
    Parsed p;
    parse(p, {"-qd", "urn:x", "-S", "all"});
    ASSERT_EQ(p.result, ParseResult::RUN);
    EXPECT_TRUE(p.st.quiet);
    EXPECT_TRUE(p.st.debug);
    EXPECT_EQ(p.st.show_mask, 12u);  // options stop at the first URI
    EXPECT_EQ(p.first_uri, 2);
}

}  // namespace
}  // namespace vetter
