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

TEST(Catalogue, EveryTestListsItsFindings) {
    std::set<std::string> names;
    std::set<const Finding*> findings;  // of the four tables a plugin always goes through
    std::size_t tests = 0;
    for (const TestTable& table : test_tables()) {
        for (const TestItem& item : table.tests) {
            if (table.subject != SubjectKind::RUN) ++tests;
            EXPECT_TRUE(names.insert(item.name).second) << item.name;
            EXPECT_TRUE(std::visit([](auto fn) { return fn != nullptr; }, item.check)) << item.name;
            EXPECT_FALSE(item.findings.empty()) << item.name;
            for (const Finding* f : item.findings) {
                ASSERT_NE(f, nullptr) << item.name;
                EXPECT_NE(f->message, nullptr);
                EXPECT_NE(f->see_also, nullptr);
                if (table.subject != SubjectKind::RUN) findings.insert(f);
            }
        }
    }
    EXPECT_EQ(tests, 57u);
    std::size_t by_level[3] = {0, 0, 0};
    for (const Finding* f : findings) {
        if (f->level == LEVEL_NOTE) ++by_level[0];
        if (f->level == LEVEL_WARN) ++by_level[1];
        if (f->level == LEVEL_FAIL) ++by_level[2];
    }
    // The catalogue's 134, less the one warning about required options that
    // its check never reaches, and the failures of hostile data: a class
    // cycle, binaries that are no local files and a UI library whose
    // descriptors never end.
    EXPECT_EQ(findings.size(), 137u);
    EXPECT_EQ(by_level[0], 16u);
    EXPECT_EQ(by_level[1], 25u);
    EXPECT_EQ(by_level[2], 96u);
}

TEST(Escaping, JsonStrings) {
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

TEST(Escaping, Xml) {
    EXPECT_EQ(xml_escape("a<b>&\"c\"", false), "a&lt;b&gt;&amp;\"c\"");
    EXPECT_EQ(xml_escape("a<b>&\"c\"", true), "a&lt;b&gt;&amp;&quot;c&quot;");
    EXPECT_EQ(xml_escape("one\ntwo\tthree", false), "one\ntwo\tthree");
    EXPECT_EQ(xml_escape("one\ntwo\tthree", true), "one&#10;two&#9;three");
    // Characters XML cannot hold at all.
    EXPECT_EQ(xml_escape("bell\x07 \xef\xbf\xbe \xff", false), "bell\xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd");
}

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
    o.documentation = "";
    o.location = SourceLocation{"/b/p:1.ttl", 17, 26};
    port.outcomes = {o, OutcomeRecord{}};
    SubjectRecord ui;
    ui.kind = SubjectKind::UI;
    ui.uri = "urn:ui";
    SubjectRecord run;
    run.kind = SubjectKind::RUN;
    run.run_cost_ns = 12.345678901234;
    p.subjects = {port, ui, run};
    p.complete = true;
    p.crash = CrashRecord{"UI <urn:ui>", "crashed with SIGSEGV", "extension_data(<urn:x:1>)"};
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
}

// A child that dies while it writes leaves a cut record, which must read as
// none; so must anything after a whole record.
TEST(ChildRecord, CutOrPaddedRecordsAreRejected) {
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
    for (std::size_t n = 0; n < stream.size(); ++n) {
        const std::size_t whole =
            static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [n](std::size_t e) { return e <= n; }));
        EXPECT_EQ(parse_events(stream.substr(0, n)).size(), whole) << n;
    }
}

}  // namespace
}  // namespace vetter
