/*
 * Feeds short argument lists to the command line parser and checks the result code, the options
 * filled in and the index of the first URI. A shared helper turns the words into a writable argv
 * held by a Parsed object, which later checks read through the options, so that object has to stay
 * alive until the test ends. The cases cover include directories, whitelist rules, the show and
 * error masks, bundled flags and the run plan, where refused values are compared with the
 * defaults.
 */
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
    // Owns the characters that argv and the whitelist patterns point into, so it must not change
    // once parsing is done.
    std::vector<std::string> storage;
};

// Parses a command line (argv[0] is added); the strings stay alive in the
// result because whitelist rules borrow them.
void parse(Parsed& p, std::initializer_list<const char*> args) {
    p.storage.assign({"vetter"});
    for (const char* a : args) p.storage.emplace_back(a);
    std::vector<char*> argv;
    // Pointers are taken after the last word is stored: a vector that grows moves its strings, and
    // a short string keeps its characters inside itself, so earlier pointers would dangle.
    for (std::string& s : p.storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    p.result = parse_command_line(p.st, static_cast<int>(argv.size() - 1), argv.data(), &p.first_uri);
}

TEST(CommandLine, IncludeDirsEndInSlash) {
    Parsed p;
    parse(p, {"-I", "/a/b", "-I", "/a/b/", "-I", "", "urn:x"});
    ASSERT_EQ(p.result, ParseResult::RUN);
    EXPECT_EQ(p.st.include_dirs, (std::vector<std::string>{"/a/b/", "/a/b/", "/"}));
    // argv[0] and three pairs of -I take indices 0 to 6.
    EXPECT_EQ(p.first_uri, 7);
}

TEST(CommandLine, WhitelistInReverseOrder) {
    Parsed p;
    // A -t makes a rule with the -u last seen: Y pairs with B, X with A, and Z, which has none
    // before it, gets a null pattern. W has no -t after it and yields no rule.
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
    // Order counts: -E nowarn takes warn (4) out of the show mask too, 12 to 8, and a later -S
    // warn puts it back. Words the parser does not know, such as everything, change nothing and
    // are no error.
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

// The options of --run: lists in ascending order once each, and every value
// outside its range an option error that leaves the plan as it was.
TEST(CommandLine, RunPlan) {
    Parsed p;
    parse(p, {"--run-rates=96000,22050,96000", "--run-blocks", "64,1", "--seed=4294967295", "--repeat=3",
              "--run-phase=in-place", "urn:x"});
    ASSERT_EQ(p.result, ParseResult::RUN);
    const RunPlan& plan = p.st.run_plan;
    EXPECT_EQ(plan.rates, (std::vector<double>{22050.0, 96000.0}));
    EXPECT_EQ(plan.lengths, (std::vector<uint32_t>{1, 64}));
    EXPECT_EQ(plan.seed, 4294967295U);
    EXPECT_EQ(plan.repeat, 3U);
    ASSERT_NE(plan.phase, nullptr);
    EXPECT_STREQ(plan.phase->name, "in-place");
    EXPECT_TRUE(plan.plays("in-place"));
    EXPECT_FALSE(plan.plays("noise"));

    Parsed defaults;
    parse(defaults, {"urn:x"});
    const RunPlan& d = defaults.st.run_plan;
    EXPECT_EQ(d.rates, (std::vector<double>{44100.0, 48000.0, 96000.0}));
    EXPECT_EQ(d.lengths, (std::vector<uint32_t>{1, 17, 64, 256}));
    EXPECT_EQ(d.seed, 0U);
    EXPECT_EQ(d.repeat, 1U);
    EXPECT_EQ(d.phase, nullptr);
    for (const RunPhase& phase : RUN_PHASES) EXPECT_TRUE(d.plays(phase.name));

    // The lists are compared with the defaults because "44100," starts well: its first entry must
    // not stay behind when the rest is refused.
    for (const char* bad : {"--run-rates=", "--run-rates=0", "--run-rates=1536001", "--run-rates=44100,",
                            "--run-rates=,44100", "--run-rates=44100,,48000", "--run-rates=44.1", "--run-blocks=0",
                            "--run-blocks=257", "--run-blocks=1;2", "--seed=4294967296", "--seed=-1", "--seed=",
                            "--seed=1x", "--repeat=0", "--repeat=1001", "--run-phase=Noise", "--run-phase="}) {
        Parsed e;
        parse(e, {bad, "urn:x"});
        EXPECT_EQ(e.result, ParseResult::EXIT_ERROR) << bad;
        EXPECT_EQ(e.st.run_plan.rates, d.rates) << bad;
        EXPECT_EQ(e.st.run_plan.lengths, d.lengths) << bad;
    }
}

}  // namespace
}  // namespace vetter
