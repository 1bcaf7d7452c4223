// The pieces of the machine formats that are hard to reach from outside:
// the catalogue each check lists, escaping of odd text, the JSON value, the
// records as the masks make them, and the record a --jobs child hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "record_io.h"
#include "render.h"
#include "runner.h"

namespace vetter {
namespace {

// Walks the tables of checks without running a check. Tables of kind RUN and those that open a UI
// must meet the same rules on names and findings but are left out of the totals.
TEST(Catalogue, EveryTestListsItsFindings) {
    std::set<std::string> names;
    std::set<const Finding*> findings;  // of the four tables a plugin always goes through
    std::size_t tests = 0;
    for (const TestTable& table : test_tables()) {
        for (const TestItem& item : table.tests) {
            if (table.subject != SubjectKind::RUN && !table.opens_ui) ++tests;
            // insert reports false for a name already in the set, so a name may occur once across
            // the tables, RUN and UI ones included.
            EXPECT_TRUE(names.insert(item.name).second) << item.name;
            EXPECT_TRUE(std::visit([](auto fn) { return fn != nullptr; }, item.check)) << item.name;
            EXPECT_FALSE(item.findings.empty()) << item.name;
            for (const Finding* f : item.findings) {
                ASSERT_NE(f, nullptr) << item.name;
                EXPECT_NE(f->message, nullptr);
                EXPECT_NE(f->see_also, nullptr);
                // The set holds addresses, so a Finding that two tests list counts once, while two
                // Findings with equal text count twice.
                if (table.subject != SubjectKind::RUN && !table.opens_ui) findings.insert(f);
            }
        }
    }
    EXPECT_EQ(tests, 59u);
    // Levels are compared whole, not as bits. The three counts add up to the total, 16 + 25 + 105
    // = 146, so a finding with another level, or with two at once, would leave them short of it.
    std::size_t by_level[3] = {0, 0, 0};
    for (const Finding* f : findings) {
        if (f->level == LEVEL_NOTE) ++by_level[0];
        if (f->level == LEVEL_WARN) ++by_level[1];
        if (f->level == LEVEL_FAIL) ++by_level[2];
    }
    // The catalogue's 134, less the one warning about required options that
    // its check never reaches, and the failures of hostile data: a class
    // cycle, binaries that are no local files, a UI library whose
    // descriptors never end, an error in the Turtle, and the eight ways the
    // Turtle can describe ports that lilv cannot load.
    EXPECT_EQ(findings.size(), 146u);
    EXPECT_EQ(by_level[0], 16u);
    EXPECT_EQ(by_level[1], 25u);
    EXPECT_EQ(by_level[2], 105u);
}

TEST(Escaping, JsonStrings) {
    // Input that is not valid UTF-8 gets one U+FFFD (ef bf bd) per bad byte: the two bytes of an
    // overlong form give two, a surrogate three, a value past U+10FFFF four. The row with a null
    // byte passes its length, 8, since a plain literal would end at that byte.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
        {"tab\tline\nreturn\r", "\"tab\\tline\\nreturn\\r\""},
        {std::string("nul\0one\x01", 8), "\"nul\\u0000one\\u0001\""},
        {"\x7f", "\"\x7f\""},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xb9", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xb9\""},
        {"bad \xff end", "\"bad \xef\xbf\xbd end\""},
        {"overlong \xc0\x80", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
        {"past U+10FFFF \xf4\x90\x80\x80", "\"past U+10FFFF \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

// The second argument asks for attribute text. There a quote would end the value, and an XML
// parser turns a raw line end or tab into a space, so these become references; in element text
// they can stay.
TEST(Escaping, Xml) {
    EXPECT_EQ(xml_escape("a<b>&\"c\"", false), "a&lt;b&gt;&amp;\"c\"");
    EXPECT_EQ(xml_escape("a<b>&\"c\"", true), "a&lt;b&gt;&amp;&quot;c&quot;");
    EXPECT_EQ(xml_escape("one\ntwo\tthree", false), "one\ntwo\tthree");
    EXPECT_EQ(xml_escape("one\ntwo\tthree", true), "one&#10;two&#9;three");
    // Characters XML cannot hold at all.
    EXPECT_EQ(xml_escape("bell\x07 \xef\xbf\xbe \xff", false), "bell\\x07 \xef\xbf\xbd \xef\xbf\xbd");
    // ESC has no legal form in XML 1.0, not even as a character reference, so it is written as the
    // four visible characters \x1b.
    EXPECT_EQ(xml_escape("esc\x1b[2K", true), "esc\\x1b[2K");
}

// Members come out in the order they were set. An array of plain values stays on one line, one
// that holds an object is spread over several, and an empty object is closed on the spot. The dump
// ends in a line end.
TEST(JsonValue, Dump) {
    Json doc = Json::object();
    doc.set("n", 3);
    doc.set("none", nullptr);
    doc.set("absent", static_cast<const char*>(nullptr));
    doc.set("flag", false);
    Json list = Json::array();
    list.push("a");
    list.push(-1);
    doc.set("flat", std::move(list));
    Json nested = Json::array();
    Json member = Json::object();
    member.set("k", std::string("v\n"));
    nested.push(std::move(member));
    doc.set("nested", std::move(nested));
    doc.set("empty", Json::object());
    EXPECT_EQ(doc.dump(),
              "{\n"
              "  \"n\": 3,\n"
              "  \"none\": null,\n"
              "  \"absent\": null,\n"
              "  \"flag\": false,\n"
              "  \"flat\": [\"a\", -1],\n"
              "  \"nested\": [\n"
              "    {\n"
              "      \"k\": \"v\\n\"\n"
              "    }\n"
              "  ],\n"
              "  \"empty\": {}\n"
              "}\n");
}

// The verdict's value fills the %s: urn:x gives "a note about <urn:x>". The object has static
// storage, as a Verdict points to it.
constexpr Finding NOTE_FINDING{LEVEL_NOTE, 0, "a note about <%s>", "urn:see#note", "a hint"};

// What the masks make of one note, reported or not, excused or not.
TEST(OutcomeRecord, MasksDecideShownAndFailed) {
    const TestItem item{"Note Test", CheckFn<PluginSubject>{}};
    const struct {
        uint32_t show;
        uint32_t error;
        bool whitelisted;
        bool reported;
        Status status;
        bool shown;
        bool fails;
    } cases[] = {
        {LEVEL_WARN | LEVEL_FAIL, LEVEL_FAIL, false, true, Status::NOTE, false, false},
        {LEVEL_NOTE | LEVEL_FAIL, LEVEL_FAIL, false, true, Status::NOTE, true, false},
        {LEVEL_NOTE | LEVEL_FAIL, LEVEL_NOTE | LEVEL_FAIL, false, true, Status::NOTE, true, true},
        // Counted against the subject without being printed, as in the text.
        {LEVEL_FAIL, LEVEL_NOTE | LEVEL_FAIL, false, true, Status::NOTE, false, true},
        // A block that is not reported weighs nothing.
        {LEVEL_NOTE | LEVEL_FAIL, LEVEL_NOTE | LEVEL_FAIL, false, false, Status::NOTE, false, false},
        // A SKIP is printed whenever its block is, and never fails.
        {LEVEL_FAIL, LEVEL_NOTE | LEVEL_FAIL, true, true, Status::SKIP, true, false},
        {LEVEL_FAIL, LEVEL_NOTE | LEVEL_FAIL, true, false, Status::SKIP, false, false},
    };
    for (const auto& c : cases) {
        Options options;
        options.show_mask = c.show;
        options.error_mask = c.error;
        const Verdict verdict{&NOTE_FINDING, std::string("urn:x")};
        const OutcomeRecord r = outcome_record(options, nullptr, item, verdict, Excuse{c.whitelisted}, c.reported);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.shown, c.shown);
        EXPECT_EQ(r.fails, c.fails);
        EXPECT_EQ(r.message, "a note about <urn:x>");
        // The level is the finding's own, so it stays NOTE where an excuse turns the status into
        // SKIP.
        EXPECT_EQ(r.level, LEVEL_NOTE);
        EXPECT_EQ(r.hint, std::optional<std::string>("a hint"));
        EXPECT_FALSE(r.documentation);  // only with -d
    }
    Options options;
    options.show_mask |= LEVEL_PASS;
    const OutcomeRecord pass = outcome_record(options, nullptr, item, Verdict{}, Excuse{}, true);
    EXPECT_EQ(pass.status, Status::PASS);
    EXPECT_TRUE(pass.shown);
    EXPECT_FALSE(pass.fails);
}

// A record made to be hard to write and read back: texts that hold colons, digits and a line end,
// which could be taken for structure, a byte that is not UTF-8, the largest 32-bit seed, a cost
// with many decimals, and optional fields both present and absent. The three tests of child
// records share it.
PluginRecord awkward_record() {
    PluginRecord p;
    p.uri = "urn:a:12:b";
    p.state = PluginState::CRASHED;
    p.pass = false;
    p.bundle_uri = "file:///x/";
    p.data_file = "p.ttl";
    SubjectRecord port;
    port.kind = SubjectKind::PORT;
    port.index = 7;
    port.symbol = "in";
    port.checked = port.reported = true;
    port.pass = false;
    OutcomeRecord o;
    o.test = "Port Default";
    o.status = Status::WARN;
    o.level = LEVEL_WARN;
    o.shown = o.fails = true;
    o.message = "3:abc\nsecond line \xff";
    o.see_also = "urn:see";
    // Present but empty, which must not come back as absent.
    o.documentation = "";
    o.location = SourceLocation{"/b/p:1.ttl", 17, 26};
    // The second outcome is left at its defaults, a pass with no location, so that absent fields
    // follow present ones.
    port.outcomes = {o, OutcomeRecord{}};
    SubjectRecord ui;
    ui.kind = SubjectKind::UI;
    ui.uri = "urn:ui";
    SubjectRecord run;
    run.kind = SubjectKind::RUN;
    run.run_cost_ns = 12.345678901234;
    OutcomeRecord finding;
    finding.test = "Run Finite Output";
    finding.status = Status::FAIL;
    finding.run = RunPlace{96000.0, 17, 4294967295U, "in-place"};
    finding.reproduce = "vetter --run --seed=4294967295 'urn:x'";
    run.outcomes = {finding, OutcomeRecord{}};
    p.subjects = {port, ui, run};
    p.complete = true;
    p.crash = CrashRecord{"UI <urn:ui>", "crashed with SIGSEGV", "extension_data(<urn:x:1>)",
                          RunPlace{44100.0, 0, 9, "state"}, "vetter --run --seed=9 urn:x"};
    return p;
}

TEST(ChildRecord, RoundTrip) {
    const PluginRecord p = awkward_record();
    const std::optional<PluginRecord> back = parse_plugin(serialise_plugin(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uri, p.uri);
    EXPECT_EQ(back->state, p.state);
    EXPECT_EQ(back->pass, p.pass);
    EXPECT_EQ(back->bundle_uri, p.bundle_uri);
    EXPECT_EQ(back->data_file, p.data_file);
    EXPECT_TRUE(back->complete);
    ASSERT_TRUE(back->crash);
    EXPECT_EQ(back->crash->subject, "UI <urn:ui>");
    EXPECT_EQ(back->crash->how, "crashed with SIGSEGV");
    EXPECT_EQ(back->crash->step, "extension_data(<urn:x:1>)");
    EXPECT_EQ(back->crash->run, p.crash->run);
    EXPECT_EQ(back->crash->reproduce, p.crash->reproduce);
    ASSERT_EQ(back->subjects.size(), 3u);
    EXPECT_EQ(back->subjects[2].run_cost_ns, p.subjects[2].run_cost_ns);  // the same double, not a rounded one
    const SubjectRecord& port = back->subjects[0];
    EXPECT_EQ(port.kind, SubjectKind::PORT);
    EXPECT_EQ(port.index, 7u);
    EXPECT_EQ(port.symbol, "in");
    EXPECT_TRUE(port.checked && port.reported && !port.pass);
    ASSERT_EQ(port.outcomes.size(), 2u);
    const OutcomeRecord& o = port.outcomes[0];
    EXPECT_EQ(o.test, "Port Default");
    EXPECT_EQ(o.status, Status::WARN);
    EXPECT_EQ(o.level, LEVEL_WARN);
    EXPECT_TRUE(o.shown && o.fails);
    EXPECT_EQ(o.message, p.subjects[0].outcomes[0].message);
    EXPECT_EQ(o.documentation, std::optional<std::string>(""));
    EXPECT_FALSE(o.hint);
    EXPECT_EQ(o.location, p.subjects[0].outcomes[0].location);
    EXPECT_EQ(port.outcomes[1].status, Status::PASS);
    EXPECT_FALSE(port.outcomes[1].location);
    EXPECT_EQ(back->subjects[1].kind, SubjectKind::UI);
    EXPECT_EQ(back->subjects[1].uri, "urn:ui");
    EXPECT_FALSE(back->subjects[1].checked);
    const std::vector<OutcomeRecord>& run = back->subjects[2].outcomes;
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0].run, p.subjects[2].outcomes[0].run);
    EXPECT_EQ(run[0].reproduce, p.subjects[2].outcomes[0].reproduce);
    EXPECT_FALSE(run[1].run);
    EXPECT_FALSE(run[1].reproduce);
}

// The command line of a runtime finding, read back by a shell, is the words
// it was made of: quotes where a shell would act on a character, "--" before
// a URI that looks like an option, and only the parts of the place that apply.
TEST(Reproduce, CommandLines) {
    Options options;
    options.include_dirs = {"/tmp/a b.lv2/", "/tmp/plain.lv2/"};
    // The place is rate, block length, seed and phase. A rate or length of 0 and an empty phase
    // leave their option out; the seed is printed even when it is 0.
    EXPECT_EQ(reproduce_command(options, "urn:x:amp", {44100.0, 64, 3, "noise"}),
              "vetter --run -I '/tmp/a b.lv2/' -I /tmp/plain.lv2/ --run-rates=44100 --run-blocks=64 --seed=3 "
              "--run-phase=noise urn:x:amp");
    options.include_dirs.clear();
    // Single quotes in a shell cannot hold a single quote, so the text closes them, adds \' and
    // opens them again.
    EXPECT_EQ(reproduce_command(options, "http://x/p#it's", {96000.0, 0, 0, ""}),
              "vetter --run --run-rates=96000 --seed=0 'http://x/p#it'\\''s'");
    EXPECT_EQ(reproduce_command(options, "-q", {48000.0, 0, 1, "state"}),
              "vetter --run --run-rates=48000 --seed=1 --run-phase=state -- -q");
    // Without the pair of quotes an empty URI would be no word at all, and the command would lack
    // its argument.
    EXPECT_EQ(reproduce_command(options, "", {0.0, 0, 0, ""}), "vetter --run --seed=0 ''");
    // A bundle named as a plugin argument is loaded with -I, once.
    options.include_dirs = {"/tmp/plain.lv2/"};
    // The first bundle is already an include directory and is not repeated; b.lv2/ is new and
    // follows the include directories.
    const std::vector<std::string> bundles = {"/tmp/plain.lv2/", "b.lv2/"};
    EXPECT_EQ(reproduce_command(options, "urn:x", {44100.0, 1, 0, "noise"}, bundles),
              "vetter --run -I /tmp/plain.lv2/ -I b.lv2/ --run-rates=44100 --run-blocks=1 --seed=0 --run-phase=noise "
              "urn:x");
}

// A child that dies while it writes leaves a cut record, which must read as
// none; so must anything after a whole record.
TEST(ChildRecord, CutOrPaddedRecordsAreRejected) {
    // Each proper prefix is tried, from no bytes up to one short of the whole, so a record has to
    // tell by itself where it ends. Text in front is refused as well: the reader does not search
    // for a start.
    const std::string whole = serialise_plugin(awkward_record());
    for (std::size_t n = 0; n < whole.size(); ++n) {
        EXPECT_FALSE(parse_plugin(whole.substr(0, n))) << n;
    }
    EXPECT_FALSE(parse_plugin(whole + "x"));
    EXPECT_FALSE(parse_plugin("noisy plugin output\n" + whole));
}

// A child's events read back in order up to the first one it did not finish
// writing; the byte offsets of its own standard output come with them.
TEST(ChildRecord, EventsUpToTheFirstCutOne) {
    // Builds one stream of four events, a BEGIN and one per subject, and notes in ends where each
    // stops. The chatter offsets 10, 20 and 30 are made up so that the last event can be told by
    // its 30.
    const PluginRecord p = awkward_record();
    std::string stream;
    std::vector<std::size_t> ends;
    // A BEGIN event carries the head alone, whatever subjects the record has.
    stream += serialise_event(ChildEvent::Kind::BEGIN, 0, p);
    ends.push_back(stream.size());
    for (std::size_t i = 0; i < p.subjects.size(); ++i) {
        stream += serialise_event(ChildEvent::Kind::SUBJECT, 10 * (i + 1), p, &p.subjects[i]);
        ends.push_back(stream.size());
    }
    const std::vector<ChildEvent> all = parse_events(stream);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].kind, ChildEvent::Kind::BEGIN);
    EXPECT_EQ(all[0].plugin.uri, p.uri);
    EXPECT_TRUE(all[0].plugin.subjects.empty());
    ASSERT_TRUE(all[0].plugin.crash);
    EXPECT_EQ(all[3].kind, ChildEvent::Kind::SUBJECT);
    EXPECT_EQ(all[3].chatter, 30u);
    EXPECT_EQ(all[1].subject.symbol, "in");
    // Cuts the stream at each byte. An event counts as whole when its end is at or before the cut:
    // with n equal to ends[0] one event is expected, with one byte less none, and a cut inside the
    // last subject gives three.
    for (std::size_t n = 0; n < stream.size(); ++n) {
        const std::size_t whole =
            static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [n](std::size_t e) { return e <= n; }));
        EXPECT_EQ(parse_events(stream.substr(0, n)).size(), whole) << n;
    }
}

}  // namespace
}  // namespace vetter

namespace vetter {
namespace {

TEST(Escaping, OneLine) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, 100 % \\ kept", "plain text, 100 % \\ kept"},
        {"two\nlines\r\tand a tab", "two\\nlines\\r\\tand a tab"},
        {std::string("nul\0bell\x07 esc\x1b[31m del\x7f", 23), "nul\\x00bell\\x07 esc\\x1b[31m del\\x7f"},
        {"C1 \xc2\x85 next line, \xe2\x80\xa8 separator", "C1 \\u0085 next line, \\u2028 separator"},
        {"turned \xe2\x80\xae around \xe2\x81\xa6 isolate", "turned \\u202e around \\u2066 isolate"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xb9", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xb9"},
        {"bad \xff", "bad \xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.in), c.out) << c.in;
}

// Text of many lines keeps its line ends, however it is cut into pieces: a
// sequence cut between two pieces is neither replaced nor lost.
TEST(Escaping, PrintableStream) {
    // Here the line end stays, but a carriage return is escaped, since on a terminal it would let
    // later text overwrite the line.
    const std::string text = "one \x1b[2K\r\ntwo gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xb9 \xe2\x80\xae\nbad \xff\n";
    const std::string want = "one \\x1b[2K\\r\ntwo gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xb9 \\u202e\nbad \xef\xbf\xbd\n";
    EXPECT_EQ(printable_lines(text), want);
    // Pieces of 1 byte cut the longer sequences at each place inside them; sizes 2 to 4 cut at
    // changing places, up to the length of the longest UTF-8 sequence. substr shortens the last
    // piece by itself.
    for (std::size_t size = 1; size <= 4; ++size) {
        PrintableStream stream;
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += size) out += stream.feed(text.substr(at, size));
        out += stream.finish();
        EXPECT_EQ(out, want) << "pieces of " << size;
    }
    // A sequence that never ends is replaced at the end.
    PrintableStream cut;
    // The two bytes might still be completed by the next piece, so feed holds them back; finish
    // gives one U+FFFD for each.
    EXPECT_EQ(cut.feed("end \xe2\x82"), "end ");
    EXPECT_EQ(cut.finish(), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(printable_lines("plain\nlines\n"), "plain\nlines\n");
}

TEST(Paths, FileUris) {
    // A path comes back for an empty host, localhost or no host part, with %20 decoded. Another
    // host, another scheme or a path without a leading slash gives none.
    EXPECT_EQ(file_uri_path("file:///a/b%20c/d.ttl"), std::optional<std::string>("/a/b c/d.ttl"));
    EXPECT_EQ(file_uri_path("file://localhost/a"), std::optional<std::string>("/a"));
    EXPECT_EQ(file_uri_path("file:/a"), std::optional<std::string>("/a"));
    EXPECT_FALSE(file_uri_path("file://host/a"));
    EXPECT_FALSE(file_uri_path("http://example.org/a"));
    EXPECT_FALSE(file_uri_path("file:a"));

    RunRecord run;
    // The roots end in a slash, which keeps /src/repository from matching /src/repo. Either root
    // may match, and the path is then cut behind it.
    run.source_roots = {"/src/repo/", "/real/repo/"};
    EXPECT_EQ(report_path(run, "/src/repo/amp.lv2/amp.ttl").path, "amp.lv2/amp.ttl");
    EXPECT_TRUE(report_path(run, "/real/repo/amp.ttl").relative);
    EXPECT_EQ(report_path(run, "/src/repository/amp.ttl").path, "/src/repository/amp.ttl");
    EXPECT_FALSE(report_path(run, "/usr/lib/lv2/amp.ttl").relative);

    // The data file is taken relative to the bundle URI and the result is decoded: %20 gives a
    // space and %23 a #. A data file that is a whole file URI takes the place of the bundle.
    PluginRecord plugin;
    plugin.bundle_uri = "file:///x/my%20amp.lv2/";
    plugin.data_file = "amp%231.ttl";
    EXPECT_EQ(data_file_path(plugin), "/x/my amp.lv2/amp#1.ttl");
    plugin.data_file = "file:///elsewhere/amp.ttl";
    EXPECT_EQ(data_file_path(plugin), "/elsewhere/amp.ttl");
}

// Makes an outcome that is marked as shown and that fails for FAIL alone. LEVEL_WARN serves the
// statuses left over, so a SKIP gets it too.
OutcomeRecord finding(std::string test, Status status, std::string message,
                      std::optional<SourceLocation> location = std::nullopt) {
    OutcomeRecord o;
    o.test = std::move(test);
    o.status = status;
    o.level = status == Status::NOTE ? LEVEL_NOTE : status == Status::FAIL ? LEVEL_FAIL : LEVEL_WARN;
    o.shown = true;
    o.fails = status == Status::FAIL;
    o.message = std::move(message);
    o.see_also = "http://lv2plug.in/ns/lv2core#Port";
    o.location = std::move(location);
    return o;
}

// A plugin with findings on the plugin, a port, a parameter and a UI, one of
// them without a place and one excused, in a bundle under /src/repo.
PluginRecord located_plugin(uint32_t line_shift = 0, const std::string& value = "urn:feature") {
    // Holds six findings and one pass, the bare OutcomeRecord{}; the counts in the SARIF tests
    // rest on that. line_shift moves the four findings that have a place (12 becomes 19 for a
    // shift of 7), and value changes one message, so a test can make the same plugin as it would
    // look after an edit.
    PluginRecord p;
    p.uri = "http://example.org/amp";
    p.state = PluginState::CHECKED;
    p.complete = true;
    p.bundle_uri = "file:///src/repo/amp.lv2/";
    p.data_file = "amp.ttl";
    const std::string file = "/src/repo/amp.lv2/amp.ttl";
    SubjectRecord self;
    self.kind = SubjectKind::PLUGIN;
    self.uri = p.uri;
    self.reported = true;
    self.outcomes = {
        finding("Plugin Features", Status::FAIL, "lv2:[optional|required]Feature <" + value + "> not valid",
                SourceLocation{file, 12 + line_shift, 5}),
        finding("Plugin Name", Status::FAIL, "doap:name not found"), OutcomeRecord{}};
    SubjectRecord port;
    port.kind = SubjectKind::PORT;
    port.index = 3;
    port.symbol = "gain";
    port.reported = true;
    port.outcomes = {finding("Port Range", Status::FAIL, "range invalid (min <= default <= max)",
                             SourceLocation{file, 30 + line_shift, 9}),
                     finding("Port Default", Status::SKIP, "number not found for <x>")};
    SubjectRecord parameter;
    parameter.kind = SubjectKind::PARAMETER;
    parameter.uri = "http://example.org/amp#drive";
    parameter.reported = true;
    parameter.outcomes = {
        finding("Parameter Label", Status::NOTE, "rdfs:label\nnot found", SourceLocation{file, 40 + line_shift, 1})};
    SubjectRecord ui;
    ui.kind = SubjectKind::UI;
    ui.uri = "http://example.org/amp#ui";
    ui.reported = true;
    ui.outcomes = {finding("UI Binary", Status::WARN, "no binary", SourceLocation{file, 50 + line_shift, 3})};
    p.subjects = {self, port, parameter, ui};
    return p;
}

TEST(LinesFormat, OneLinePerFindingShown) {
    RunRecord run;
    // Without subjects the crash is all that this plugin has to print, placed at its data file
    // without a line. The unresolved plugin has just a URI, so its line starts with the program
    // name in place of a path.
    PluginRecord crashed = located_plugin();
    crashed.uri = "http://example.org/amp#crash";
    crashed.subjects.clear();
    crashed.state = PluginState::CRASHED;
    crashed.crash = CrashRecord{"Plugin <x>", "crashed with SIGSEGV", "instantiation", std::nullopt, std::nullopt};
    PluginRecord unresolved;
    unresolved.uri = "urn:none";
    const std::string lines =
        render_lines(run, located_plugin()) + render_lines(run, crashed) + render_lines(run, unresolved);
    // Seven lines: five from the first plugin, whose SKIP and pass print nothing although the SKIP
    // is marked as shown, then the crash and the unknown URI. The line end in the label message is
    // escaped, or that finding would take two lines.
    EXPECT_EQ(lines,
              "/src/repo/amp.lv2/amp.ttl:12:5: error: lv2:[optional|required]Feature <urn:feature> not valid [Plugin "
              "Features] "
              "<http://example.org/amp>\n"
              "/src/repo/amp.lv2/amp.ttl: error: doap:name not found [Plugin Name] <http://example.org/amp>\n"
              "/src/repo/amp.lv2/amp.ttl:30:9: error: range invalid (min <= default <= max) [Port Range] "
              "<http://example.org/amp> {3 : gain}\n"
              "/src/repo/amp.lv2/amp.ttl:40:1: note: rdfs:label\\nnot found [Parameter Label] <http://example.org/amp> "
              "<http://example.org/amp#drive>\n"
              "/src/repo/amp.lv2/amp.ttl:50:3: warning: no binary [UI Binary] <http://example.org/amp> "
              "<http://example.org/amp#ui>\n"
              "/src/repo/amp.lv2/amp.ttl: error: crashed with SIGSEGV in instantiation [Plugin Crash] "
              "<http://example.org/amp#crash>\n"
              "vetter: error: no loaded plugin has this URI [Plugin Run] <urn:none>\n");
    run.source_roots = {"/src/repo/"};
    const std::string relative = render_lines(run, located_plugin());
    EXPECT_TRUE(relative.starts_with("amp.lv2/amp.ttl:12:5: error: ")) << relative;
    EXPECT_EQ(relative.find("/src/repo"), std::string::npos) << relative;
}

TEST(JsonFormat, ResultsCarryTheirLocation) {
    RunRecord run;
    run.source_roots = {"/src/repo/"};
    run.plugins = {located_plugin()};
    const std::string doc = render_json(run);
    EXPECT_NE(doc.find("\"format_version\": 2,"), std::string::npos);
    // The spaces are part of the check: they fix how deep in the document the location sits.
    EXPECT_NE(doc.find("\"location\": {\n"
                       "              \"file\": \"amp.lv2/amp.ttl\",\n"
                       "              \"line\": 12,\n"
                       "              \"column\": 5\n"
                       "            }"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("\"location\": null"), std::string::npos) << doc;  // doap:name, placed nowhere
    EXPECT_NE(render_test_list_json().find("\"format_version\": 1,"), std::string::npos);
}

TEST(JunitFormat, FindingsNameTheirFileAndLine) {
    RunRecord run;
    run.source_roots = {"/src/repo/"};
    run.plugins = {located_plugin()};
    const std::string xml = render_junit(run);
    // A finding with a place gets file and line; one without gets the plugin's data file and no
    // line.
    EXPECT_NE(xml.find("<testcase name=\"Plugin Features\" classname=\"http://example.org/amp\" "
                       "file=\"amp.lv2/amp.ttl\" line=\"12\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase name=\"Plugin Name\" classname=\"http://example.org/amp\" "
                       "file=\"amp.lv2/amp.ttl\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("file=\"amp.lv2/amp.ttl\" line=\"30\">"), std::string::npos) << xml;
    // The excused finding is skipped, and still points at its file.
    EXPECT_NE(xml.find("<testcase name=\"Port Default\" classname=\"http://example.org/amp {3 : gain}\" "
                       "file=\"amp.lv2/amp.ttl\">\n      <skipped"),
              std::string::npos)
        << xml;
}

// The fingerprints of a SARIF document, in result order, and the document.
std::vector<std::string> fingerprints(const std::string& sarif) {
    // Collects the text between the key and the next quote, so it relies on fingerprints that
    // contain no quote. If the key were renamed in the output the list would come back empty,
    // which the expected counts of 7 and 6 catch.
    std::vector<std::string> out;
    const std::string key = "\"vetterFinding/v1\": \"";
    for (std::size_t at = sarif.find(key); at != std::string::npos; at = sarif.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        out.push_back(sarif.substr(start, sarif.find('"', start) - start));
    }
    return out;
}

TEST(SarifFormat, RegionsUrisAndSubjects) {
    RunRecord run;
    run.source_roots = {"/src/repo/"};
    // Keeps the plugin subject alone and gives it one finding in a file outside the root, with a
    // space and a colon in its name that need escaping in a URI.
    PluginRecord outside = located_plugin();
    outside.uri = "http://example.org/other";
    outside.subjects.resize(1);
    outside.subjects[0].outcomes = {
        finding("Plugin Name", Status::FAIL, "doap:name empty", SourceLocation{"/usr/lib/lv2/a b:c.ttl", 2, 1})};
    run.plugins = {located_plugin(), outside};
    const std::string sarif = render_sarif(run);
    EXPECT_NE(sarif.find("\"uri\": \"amp.lv2/amp.ttl\",\n"
                         "                  \"uriBaseId\": \"%SRCROOT%\"\n"
                         "                },\n"
                         "                \"region\": {\n"
                         "                  \"startLine\": 30,\n"
                         "                  \"startColumn\": 9\n"
                         "                }"),
              std::string::npos)
        << sarif;
    EXPECT_NE(sarif.find("\"%SRCROOT%\": {\n          \"uri\": \"file:///src/repo/\"\n        }"), std::string::npos);
    // Outside the source root: a whole file URI, escaped.
    EXPECT_NE(sarif.find("\"uri\": \"file:///usr/lib/lv2/a%20b%3Ac.ttl\"\n"), std::string::npos) << sarif;
    // Findings below the plugin name their subject in the text; the plugin's own, such as
    // doap:name not found, stand bare.
    EXPECT_NE(sarif.find("\"text\": \"Port {3 : gain}: range invalid (min <= default <= max)\""), std::string::npos);
    EXPECT_NE(sarif.find("\"text\": \"Parameter <http://example.org/amp#drive>: rdfs:label\\nnot found\""),
              std::string::npos);
    EXPECT_NE(sarif.find("\"text\": \"UI <http://example.org/amp#ui>: no binary\""), std::string::npos);
    EXPECT_NE(sarif.find("\"text\": \"doap:name not found\""), std::string::npos);
    // Every result has a fingerprint (the SKIP too), each its own.
    const std::vector<std::string> prints = fingerprints(sarif);
    // Six come from the first plugin and one from the second; the pass gets no result.
    EXPECT_EQ(prints.size(), 7u);
    EXPECT_EQ(std::set<std::string>(prints.begin(), prints.end()).size(), prints.size());
}

TEST(SarifFormat, FingerprintsOutlastMovedLinesAndValues) {
    RunRecord run;
    run.plugins = {located_plugin()};
    const std::vector<std::string> base = fingerprints(render_sarif(run));
    ASSERT_EQ(base.size(), 6u);
    EXPECT_EQ(fingerprints(render_sarif(run)), base);
    // Moves the lines by 7, changes the feature value and shortens the paths differently through
    // another root; none of these may go into a fingerprint.
    run.plugins = {located_plugin(7, "urn:other-feature")};
    run.source_roots = {"/src/"};
    EXPECT_EQ(fingerprints(render_sarif(run)), base);
    // A port found under another index is the same port.
    run.plugins[0].subjects[1].index = 9;
    EXPECT_EQ(fingerprints(render_sarif(run)), base);
    // Another plugin, another symbol or another finding of the test is not.
    run.plugins[0].subjects[1].symbol = "volume";
    // Results follow the order of subjects and outcomes: 0 is Plugin Features, 1 Plugin Name, 2
    // Port Range. The edits pile up on one plugin, so just one result that the latest edit
    // concerns is compared.
    EXPECT_NE(fingerprints(render_sarif(run))[2], base[2]);
    run.plugins[0].uri = "http://example.org/amp2";
    EXPECT_NE(fingerprints(render_sarif(run))[0], base[0]);
    run.plugins = {located_plugin()};
    run.plugins[0].subjects[0].outcomes[1].message = "doap:name empty";
    EXPECT_NE(fingerprints(render_sarif(run))[1], base[1]);
    // Two results alike but for their value are told apart by their order.
    run.plugins = {located_plugin()};
    run.plugins[0].subjects[0].outcomes[1] = run.plugins[0].subjects[0].outcomes[0];
    run.plugins[0].subjects[0].outcomes[1].message = "lv2:[optional|required]Feature <urn:two> not valid";
    // The first of the pair keeps the print it had alone; the second shares its beginning and ends
    // in its place in the order, 2.
    const std::vector<std::string> twice = fingerprints(render_sarif(run));
    EXPECT_EQ(twice[0], base[0]);
    EXPECT_EQ(twice[1].substr(0, 17), base[0].substr(0, 17));
    EXPECT_TRUE(twice[1].ends_with(":2")) << twice[1];
}

TEST(SarifFormat, RulesDescribeTheirFindings) {
    RunRecord run;
    // The run has no plugins, so the rules come from the tables of checks and not from results.
    // The documentation is looked up by the seeAlso URI of a finding.
    run.see_also_documentation["http://lv2plug.in/ns/lv2core#minorVersion"] = "The minor version, documented.";
    const std::string sarif = render_sarif(run);
    const std::size_t rule = sarif.find("\"id\": \"Plugin Version Minor\"");
    ASSERT_NE(rule, std::string::npos);
    // Cuts out the text of this rule, up to the next id, so that a match cannot come from another
    // rule. For the last rule find would return npos, and the huge length would make substr take
    // the rest.
    const std::string text = sarif.substr(rule, sarif.find("\"id\": ", rule + 1) - rule);
    EXPECT_NE(text.find("\"shortDescription\": {\n                \"text\": \"Checks each plugin; it reports: "
                        "lv2:minorVersion not found"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"fullDescription\": {\n                \"text\": \"The minor version, documented.\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"help\": {\n                \"text\": \"fail: lv2:minorVersion not found\\n"
                        "  The minor version, documented.\\n"
                        "  seeAlso: <http://lv2plug.in/ns/lv2core#minorVersion>\\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"helpUri\": \"http://lv2plug.in/ns/lv2core#minorVersion\""), std::string::npos);
}

}  // namespace
}  // namespace vetter
