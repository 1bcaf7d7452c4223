/*
 * Checks that the index of Turtle statements knows the line and column of each predicate and
 * object, and reports serd's errors with their place. Some tests read a text held in memory,
 * others a small bundle on disk in which the manifest leads to further files. Expected places are
 * written as "line:column", both counted from 1, and go with the exact layout of the test data.
 * The last test measures the heap while an index is released.
 */
#include "turtle_index.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vetter {
namespace {

constexpr const char* LV2 = "http://lv2plug.in/ns/lv2core#";
constexpr const char* RDF_TYPE = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";

std::string lv2(const char* term) { return std::string(LV2) + term; }

// Line and column of a position, as "line:column".
std::string at(const TurtlePosition& p) { return std::to_string(p.line) + ":" + std::to_string(p.column); }

constexpr const char* PLUGIN_TTL = R"(@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix doap: <http://usefulinc.com/ns/doap#> .
# a comment with "quotes" and <brackets>

<http://example.org/p>
    a lv2:Plugin , doap:Project ;
    doap:name "A \"plugin\"; with . and , in it" ;
    lv2:port [
        a lv2:InputPort ;
        lv2:index 0 ;
        lv2:default 0.5 ;
        lv2:minimum "1"^^<http://www.w3.org/2001/XMLSchema#int>
    ] , [
        lv2:index 1 ;
        lv2:name """two
lines""" , 'x'@en ;
        lv2:scalePoint []
    ] .
<http://example.org/q> lv2:binary <q.so> .
)";

TEST(TurtleIndex, PutsEachStatementAtItsPredicateAndObject) {
    // No file is read here; the path names the text and is the base for its relative references.
    const TurtleIndex index = TurtleIndex::read_text(PLUGIN_TTL, "/b/p.ttl");
    EXPECT_TRUE(index.errors().empty());
    const std::string p = "http://example.org/p";

    struct Case {
        std::string subject, predicate, object;
        const char* at;
        const char* object_at;
    };
    const TurtleStatement* first_port = index.find(p, lv2("port"));
    ASSERT_NE(first_port, nullptr);
    const std::vector<const TurtleStatement*> ports = index.about(p, lv2("port"));
    ASSERT_EQ(ports.size(), 2u);
    // The labels of blank nodes are made up during reading, so they are taken from the index and
    // not written out.
    const std::string port0(ports[0]->object);
    const std::string port1(ports[1]->object);
    EXPECT_NE(port0, port1);
    EXPECT_TRUE(port0.starts_with("_:"));
    const Case cases[] = {
        {p, RDF_TYPE, lv2("Plugin"), "6:5", "6:7"},
        // The second object of a list sits at its object.
        {p, RDF_TYPE, "http://usefulinc.com/ns/doap#Project", "6:20", "6:20"},
        {p, "http://usefulinc.com/ns/doap#name", "A \"plugin\"; with . and , in it", "7:5", "7:15"},
        {p, lv2("port"), port0, "8:5", "8:14"},
        {port0, RDF_TYPE, lv2("InputPort"), "9:9", "9:11"},
        {port0, lv2("index"), "0", "10:9", "10:19"},
        {port0, lv2("default"), "0.5", "11:9", "11:21"},
        {port0, lv2("minimum"), "1", "12:9", "12:21"},
        {p, lv2("port"), port1, "13:9", "13:9"},
        {port1, lv2("index"), "1", "14:9", "14:19"},
        {port1, lv2("name"), "two\nlines", "15:9", "15:18"},
        {port1, lv2("name"), "x", "16:12", "16:12"},
        {port1, lv2("scalePoint"), "", "17:9", "17:24"},
        // A relative reference resolves against the file.
        {"http://example.org/q", lv2("binary"), "file:///b/q.so", "19:24", "19:35"},
    };
    for (const Case& c : cases) {
        const TurtleStatement* st = nullptr;
        for (const TurtleStatement* s : index.about(c.subject, c.predicate)) {
            // A row without an object takes the first statement that has the predicate.
            if (c.object.empty() || s->object == c.object) st = s;
            if (st != nullptr) break;
        }
        ASSERT_NE(st, nullptr) << c.subject << " " << c.predicate << " " << c.object;
        EXPECT_EQ(at(st->at), c.at) << c.predicate << " " << c.object;
        EXPECT_EQ(at(st->object_at), c.object_at) << c.predicate << " " << c.object;
        EXPECT_EQ(st->at.file, 0u);
    }
    const TurtleStatement* minimum = index.find(port0, lv2("minimum"));
    ASSERT_NE(minimum, nullptr);
    EXPECT_EQ(minimum->object_kind, TurtleNodeKind::LITERAL);
    EXPECT_EQ(minimum->datatype, "http://www.w3.org/2001/XMLSchema#int");
    EXPECT_EQ(index.find(port1, lv2("name"), "x")->language, "en");
    EXPECT_EQ(index.find(p, lv2("port"))->object_kind, TurtleNodeKind::BLANK);

    // A subject is described where it is typed, else where it first appears,
    // else where it is named.
    EXPECT_EQ(at(index.description(p)->at), "6:5");
    EXPECT_EQ(at(index.description(port1)->at), "14:9");
    EXPECT_EQ(index.description("http://example.org/q")->predicate, lv2("binary"));
    EXPECT_EQ(at(index.description("file:///b/q.so")->object_at), "19:35");
    EXPECT_EQ(index.description("http://example.org/none"), nullptr);

    const std::optional<SourceLocation> location = index.location(index.description(p)->at);
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, (SourceLocation{"/b/p.ttl", 6, 5}));
    // A default position belongs to no file, so it has no location.
    EXPECT_FALSE(index.location(TurtlePosition{}));
}

TEST(TurtleIndex, KeepsSerdsErrorsWithTheirPlace) {
    struct Case {
        const char* text;
        const char* error;  // the first error: "line:column: message"
        std::size_t kept;   // statements read before it
    };
    const Case cases[] = {
        {"@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<http://e/p> a lv2:Plugin ;\n   lv2:foo \"x\" lv2:bar .\n",
         "3:15: missing ';' or '.'", 2},
        {"<http://e/p> a <http://e/C> .\n<http://e/p> undefined:x 1 .\n", "2:14: failed to expand CURIE `undefined:x'",
         1},
        {"<http://e/p> <http://e/q> <bad iri> .\n", "1:33: invalid IRI character (escape %20)", 0},
        // Nothing after an undefined prefix is read.
        {"<http://e/p> undefined:x 1 .\n<http://e/p> a <http://e/C> .\n", "1:14: failed to expand CURIE `undefined:x'",
         0},
        {"<http://e/p> a <http://e/C> .\n<http://e/p> <http://e/q> \"open\n", "", 1},
    };
    for (const Case& c : cases) {
        const TurtleIndex index = TurtleIndex::read_text(c.text, "/b/x.ttl");
        ASSERT_FALSE(index.errors().empty()) << c.text;
        const TurtleError& e = index.errors().front();
        // The unclosed string has no fixed message or place, so that row just asks for some error.
        if (*c.error != '\0') {
            EXPECT_EQ(at(e.at) + ": " + std::string(e.message), c.error);
        }
        EXPECT_FALSE(e.message.empty());
        EXPECT_FALSE(e.message.ends_with('\n'));
        EXPECT_EQ(index.statements().size(), c.kept) << c.text;
    }
}

// A bundle on disk: the manifest, the files it names for the plugin and its
// UI, a file of another plugin that is not read, and a file that is missing.
class TurtleBundle : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("vetter-turtle-" + std::to_string(static_cast<long>(::getpid())) + ".lv2");
        std::filesystem::create_directories(dir_);
        // The two files of the preset stand in one list, so the place of the missing one is that
        // of an object further along the line.
        write("manifest.ttl", R"(@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .
<http://e/p> a lv2:Plugin ; rdfs:seeAlso <p.ttl> .
<http://e/other> a lv2:Plugin ; rdfs:seeAlso <other.ttl> .
<http://e/ui> a ui:X11UI ; rdfs:seeAlso <ui.ttl> .
<http://e/preset> lv2:appliesTo <http://e/p> ; rdfs:seeAlso <presets.ttl> , <gone.ttl> .
)");
        write("p.ttl", "<http://e/p> <http://lv2plug.in/ns/extensions/ui#ui> <http://e/ui> .\n");
        write("ui.ttl", "<http://e/ui> <http://e/q> 1 .\n");
        write("presets.ttl", "<http://e/preset> <http://e/q> 2 ;\n  <http://e/q> 3 . bad\n");
        write("other.ttl", "<http://e/other> <http://e/q> 4 .\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything reads it.
    void write(const char* name, const char* text) { std::ofstream(dir_ / name) << text; }
    // Without the slash at the end, relative references would resolve beside the bundle instead of
    // inside it.
    std::string uri() const { return "file://" + dir_.string() + "/"; }

    std::filesystem::path dir_;
};

TEST_F(TurtleBundle, ReadsTheFilesThatDescribeTheSubjects) {
    const std::string subjects[] = {"http://e/p"};
    const TurtleIndex index = TurtleIndex::read_bundle(uri(), subjects);
    std::vector<std::string> read;
    for (uint32_t i = 0; i < index.files().size(); ++i) read.push_back(index.shown_path({i, 0, 0}));
    // The plugin's own file comes first, then those of the preset that applies to it. The UI's
    // file is last, because the link from plugin to UI stands in p.ttl and isn't known before that
    // is read. The missing file still takes its place in the list.
    EXPECT_EQ(read, (std::vector<std::string>{"manifest.ttl", "p.ttl", "presets.ttl", "gone.ttl", "ui.ttl"}));
    EXPECT_NE(index.find("http://e/ui", "http://e/q"), nullptr);
    EXPECT_EQ(index.find("http://e/other", "http://e/q"), nullptr);
    // The stored path is the full one, while shown_path gives it relative to the bundle.
    EXPECT_EQ(index.files()[1].path, dir_.string() + "/p.ttl");

    ASSERT_EQ(index.errors().size(), 2u);
    // The syntax error in a file the manifest names, where serd met it.
    const TurtleError& syntax = index.errors()[0];
    EXPECT_EQ(index.shown_path(syntax.at), "presets.ttl");
    // serd stands past the line end, which it counts as column 0: that is
    // column 1 of the next line.
    EXPECT_EQ(at(syntax.at) + ": " + std::string(syntax.message), "3:1: bad verb");
    // A missing file is an error where the manifest names it.
    const TurtleError& missing = index.errors()[1];
    EXPECT_EQ(missing.message, "failed to open file gone.ttl (No such file or directory)");
    EXPECT_EQ(index.shown_path(missing.at), "manifest.ttl");
    EXPECT_EQ(at(missing.at), "7:77");
}

TEST_F(TurtleBundle, ReadsOnlyTheManifestForNoSubject) {
    const TurtleIndex index = TurtleIndex::read_bundle(uri(), {});
    ASSERT_EQ(index.files().size(), 1u);
    // The files the manifest names aren't opened, so the missing one causes no error here.
    EXPECT_TRUE(index.errors().empty());
    EXPECT_NE(index.description("http://e/other"), nullptr);
}

TEST(TurtleIndex, AMissingManifestIsAnError) {
    const TurtleIndex index = TurtleIndex::read_bundle("file:///nonexistent/vetter.lv2/", {});
    ASSERT_EQ(index.errors().size(), 1u);
    EXPECT_EQ(index.errors()[0].message, "failed to open file manifest.ttl (No such file or directory)");
    // Nothing names the manifest, so unlike a missing file listed in it, this error has no place
    // to point to.
    EXPECT_FALSE(index.location(index.errors()[0].at));
}

// Plugin code runs while the index is alive, and a plugin that frees what it
// never allocated corrupts the heap: the index keeps nothing there, so
// releasing it gives nothing back to the heap.
TEST(TurtleIndex, KeepsNothingOnTheHeap) {
    std::string text = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<http://e/p> a lv2:Plugin ;\n";
    for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i);
        text.append("    lv2:port [ lv2:index ").append(n).append(" ; lv2:symbol \"p").append(n).append("\" ] ;\n");
    }
    text += "    lv2:binary <p.so> .\n";
    std::optional<TurtleIndex> index(TurtleIndex::read_text(text, "/b/p.ttl"));
    // Each of the 500 ports gives three statements: the port, its index and its symbol. The type
    // and the binary make it 1502.
    ASSERT_EQ(index->statements().size(), 1502u);
    ASSERT_NE(index->find("http://e/p", lv2("binary")), nullptr);
    const auto heap = [] {
        // glibc counts ordinary blocks in uordblks and large ones, which it maps separately, in
        // hblkhd. Both are needed, as a big index could otherwise be released unnoticed.
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    // Taken right before the release, with nothing in between that could allocate or free. The
    // text is still alive, so its memory is in both figures.
    const std::size_t in_use = heap();
    index.reset();
    EXPECT_EQ(heap(), in_use);
}

}  // namespace
}  // namespace vetter
