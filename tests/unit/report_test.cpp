/*
 * Checks how findings turn into a pass flag and a text block, and the helpers beneath that: markup
 * stripping, whitelist matching, the level that applies and the colour table. The TableRun tests
 * go through run(), which gives fixed check functions to run_table over a subject without a
 * plugin, lets it fill a SubjectRecord and renders that with text_subject. They compare both the
 * flag and the exact text, since a block can pass and still be printed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "checks/subjects.h"
#include "render.h"
#include "runner.h"

namespace vetter {
namespace {

// strip_markup shortens the text in place, so it needs writable storage. The string keeps its old
// size, and returning c_str() cuts the result at the new terminator: 11 characters of the 18 in "a
// <b>bold</b> word".
std::string stripped(const char* text) {
    std::string s = text;
    strip_markup(s.data());
    return s.c_str();
}

TEST(StripMarkup, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A run of spaces shrinks to its first one. In "a > b" the space before '>' is still
    // remembered after it, so the next space is dropped. In the last row one space from each side
    // of the tag survives, which gives two.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a   run  of spaces", "a run of spaces"},
        {"an &amp; entity", "an  entity"},  // the entity's letters reset after-space
        {"a <b>bold</b> word", "a bold word"},
        {"<p>word</p>", "word"},
        {"cut &here and on", "cut "},  // no later ';': the rest is dropped
        {"cut <here and on", "cut "},  // no later '>'
        {"a>b; c", "a>b; c"},          // outside a tag or entity they stay
        {"a > b", "a >b"},             // and leave after-space as it was
        {"one<br\n/>two", "onetwo"},   // a newline inside a tag goes with it
        {"line\nnext", "line\nnext"},
        {"tab\tand  \xc3\xa9  x", "tab\tand \xc3\xa9 x"},
        {"  lead", " lead"},
        {"", ""},
        {"a  <i>  b", "a  b"},  // markup leaves after-space unchanged
    };
    for (const Case& c : cases) EXPECT_EQ(stripped(c.in), c.out) << "input: " << c.in;
}

TEST(Whitelist, MatchingRules) {
    // A rule is a URI pattern and a test name pattern. Both must match, a null pattern matches
    // anything, and one matching rule is enough.
    const std::vector<WhitelistRule> rules = {
        {"http://example.org/b*", "Port *"},
        {nullptr, "plugin name"},
        {"HTTP://EXAMPLE.ORG/A", nullptr},
    };
    EXPECT_TRUE(whitelist_match(rules, "http://example.org/bx", "Port Symbol"));
    EXPECT_FALSE(whitelist_match(rules, "http://example.org/bx", "Plugin Class"));
    EXPECT_TRUE(whitelist_match(rules, "urn:anything", "Plugin Name"));  // case ignored
    EXPECT_TRUE(whitelist_match(rules, "http://example.org/a", "UI Toolkit"));
    EXPECT_FALSE(whitelist_match(rules, "http://example.org/a/", "UI Toolkit"));
    EXPECT_FALSE(whitelist_match({}, "http://example.org/a", "Plugin Name"));
    // '/' and a leading '.' are ordinary characters; a backslash quotes.
    EXPECT_TRUE(whitelist_match({{"*", "UI Mixed*"}}, "u", "UI Mixed DSP/UI"));
    EXPECT_TRUE(whitelist_match({{"*", ".hidden"}}, "u", ".hidden"));
    EXPECT_TRUE(whitelist_match({{"*", "a\\*"}}, "u", "a*"));
    EXPECT_FALSE(whitelist_match({{"*", "a\\*"}}, "u", "ab"));
}

TEST(EffectiveLevel, PackLevel) {
    // The second number is the level used when the flag is true. A 0 there means that none is set,
    // and the first number applies.
    constexpr Finding plain{LEVEL_WARN, 0, "m", "s", nullptr};
    constexpr Finding packed{LEVEL_WARN, LEVEL_NOTE, "m", "s", nullptr};
    EXPECT_EQ(effective_level(true, nullptr), 0u);
    EXPECT_EQ(effective_level(true, &plain), LEVEL_WARN);
    EXPECT_EQ(effective_level(true, &packed), LEVEL_NOTE);
    EXPECT_EQ(effective_level(false, &packed), LEVEL_WARN);
}

// A synthetic table shows the block rule and the pass flag without a plugin.
constexpr Finding NOTE_FINDING{LEVEL_NOTE, 0, "a note", "urn:see#note", nullptr};
// The %s takes the verdict's detail, and the line break in the hint tests the indentation of its
// second line.
constexpr Finding WARN_FINDING{LEVEL_WARN, 0, "a warning about <%s>", "urn:see#warn", "first\nsecond"};
constexpr Finding FAIL_FINDING{LEVEL_FAIL, 0, "a failure", "urn:see#fail", nullptr};

// A null verdict is a pass. These checks ignore their argument, which is what lets run() give them
// a subject without a plugin.
Verdict check_pass(const PluginSubject&) { return nullptr; }
Verdict check_note(const PluginSubject&) { return &NOTE_FINDING; }
Verdict check_warn(const PluginSubject&) { return {&WARN_FINDING, std::string("urn:detail")}; }
Verdict check_warn_no_detail(const PluginSubject&) { return &WARN_FINDING; }
Verdict check_fail(const PluginSubject&) { return &FAIL_FINDING; }

struct TableResult {
    bool pass;
    std::string out;
};

// The table over a subject without a plugin, rendered as the text report
// renders a port's block.
TableResult run(const Options& options, std::span<const TestItem> table) {
    const World world;
    const PluginSubject subject(world, nullptr, "urn:plugin");
    SubjectRecord record;
    record.kind = SubjectKind::PORT;
    record.symbol = "header";
    // Sets record.pass and gathers what gets printed, so it has to come before text_subject.
    run_table(options, &world, table, subject, "urn:plugin", "urn:plugin", record);
    return {record.pass, text_subject({}, record)};
}

TEST(TableRun, NoteAloneIsNotShown) {
    const TestItem table[] = {{"One", check_pass}, {"Two", check_note}};
    const TableResult r = run(Options{}, table);
    EXPECT_TRUE(r.pass);
    EXPECT_EQ(r.out, "");
}

TEST(TableRun, ShownBlockWithDetailAndHint) {
    Options options;
    options.debug = true;
    // Adding a bit keeps the levels that are shown by default.
    options.show_mask |= LEVEL_PASS;
    const TestItem table[] = {
        {"One", check_pass}, {"Two", check_warn}, {"Three", check_warn_no_detail}, {"Four", check_note}};
    const TableResult r = run(options, table);
    EXPECT_TRUE(r.pass);
    EXPECT_EQ(r.out,
              "  {0 : header}\n"
              "    [PASS]  One\n"
              "    [WARN]  Two\n"
              "              a warning about <urn:detail>\n"
              "                first\n"
              "                second\n"
              "              seeAlso: <urn:see#warn>\n"
              "    [WARN]  Three\n"
              "              a warning about <%s>\n"
              "                first\n"
              "                second\n"
              "              seeAlso: <urn:see#warn>\n");
}

TEST(TableRun, ErrorMaskCountsOnlyInReportedBlocks) {
    Options options;
    options.show_mask = LEVEL_FAIL;
    options.error_mask = LEVEL_FAIL | LEVEL_NOTE;
    const TestItem quiet[] = {{"Note", check_note}};
    TableResult r = run(options, quiet);
    EXPECT_TRUE(r.pass);  // not reported, so not weighed
    EXPECT_EQ(r.out, "");

    const TestItem loud[] = {{"Note", check_note}, {"Fail", check_fail}};
    // Set after the quiet run, so it applies to the second table alone; the masks carry over.
    options.whitelist = {{"urn:plugin", "Fail"}};
    r = run(options, loud);
    // The failure is excused (SKIP) but still makes the block reported; the
    // hidden note is in the error mask and fails the block.
    EXPECT_FALSE(r.pass);
    EXPECT_EQ(r.out,
              "  {0 : header}\n"
              "    [SKIP]  Fail\n"
              "              a failure\n"
              "              seeAlso: <urn:see#fail>\n");
}

TEST(TableRun, WhitelistedPassPrintsPass) {
    Options options;
    options.show_mask |= LEVEL_PASS;
    // This rule matches any test. A pass has nothing to excuse and stays PASS, while the note
    // becomes SKIP and is printed, though a plain note would be hidden.
    options.whitelist = {{nullptr, "*"}};
    const TestItem table[] = {{"One", check_pass}, {"Two", check_note}};
    const TableResult r = run(options, table);
    EXPECT_TRUE(r.pass);
    EXPECT_EQ(r.out,
              "  {0 : header}\n"
              "    [PASS]  One\n"
              "    [SKIP]  Two\n"
              "              a note\n"
              "              seeAlso: <urn:see#note>\n");
}

TEST(Colours, Rows) {
    // The loop runs to N_COLOURS, so row 0 stays covered when a colour is added; row 1 needs its
    // own line for it.
    for (int c = 0; c < N_COLOURS; ++c) EXPECT_STREQ(report_colours[0][c], "");
    EXPECT_STREQ(report_colours[1][BOLD], "\033[1m");
    EXPECT_STREQ(report_colours[1][RED], "\033[31m");
    EXPECT_STREQ(report_colours[1][GREEN], "\033[32m");
    EXPECT_STREQ(report_colours[1][YELLOW], "\033[33m");
    EXPECT_STREQ(report_colours[1][CYAN], "\033[36m");
    EXPECT_STREQ(report_colours[1][RESET], "\033[0m");
}

}  // namespace
}  // namespace vetter
