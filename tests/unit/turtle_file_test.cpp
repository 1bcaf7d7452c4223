/*
 * Checks which Turtle files are refused and where the error is placed. The nesting count is tested
 * on text alone, and byte order marks through read_text. The tests on RefusedFiles build a small
 * bundle on disk and read it with read_bundle, comparing errors as "file:line:column: message".
 * Refusals of single files, by size and by kind, are tested last through refuse_turtle_file.
 */
#include "turtle_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "turtle_index.h"

namespace vetter {
namespace {

std::string at(const TurtlePosition& p) { return std::to_string(p.line) + ":" + std::to_string(p.column); }

// `levels` brackets of `open`, then as many closed.
std::string nested(unsigned levels, char open = '[') {
    // Any `open` other than '[' is closed with ')'.
    const char close = open == '[' ? ']' : ')';
    std::string text = "<http://e/p> <http://e/q> ";
    // A level in square brackets needs a predicate before its object, while a list takes the
    // object directly. The innermost object is the 1 added after the loop, so the text stays valid
    // Turtle at any depth.
    for (unsigned i = 0; i < levels; ++i) text += open == '[' ? "[ <http://e/q> " : "( ";
    text += "1";
    for (unsigned i = 0; i < levels; ++i) text += close;
    return text + " .\n";
}

TEST(TurtleNesting, CountsOnlyTheBracketsThatNest) {
    struct Case {
        std::string text;
        // An offset into the text, or nullopt when the limit is kept. With limit + 1 levels the
        // last opening bracket is the one that goes too deep, which is why rfind gives the
        // expected value.
        std::optional<std::size_t> passes;  // at the bracket that opens level limit + 1
    };
    const std::string limit_deep = nested(TURTLE_NESTING_LIMIT);
    const std::string one_deeper = nested(TURTLE_NESTING_LIMIT + 1);
    // Far more brackets than the limit, so counting them by mistake in any of the quoted cases
    // would give an offset instead of nullopt.
    const std::string quoted(1000, '[');
    const Case cases[] = {
        {limit_deep, std::nullopt},
        {one_deeper, one_deeper.rfind('[')},
        {nested(TURTLE_NESTING_LIMIT + 1, '('), nested(TURTLE_NESTING_LIMIT + 1, '(').rfind('(')},
        // Closed brackets give their levels back.
        {nested(TURTLE_NESTING_LIMIT) + nested(TURTLE_NESTING_LIMIT), std::nullopt},
        // Brackets in strings, long strings, IRIs and comments are text.
        {"<http://e/p> <http://e/q> \"" + quoted + "\" .\n", std::nullopt},
        {"<http://e/p> <http://e/q> '''\n" + quoted + "\n''' .\n", std::nullopt},
        {"<http://e/p> <http://e/q> \"\\\"" + quoted + "\" .\n", std::nullopt},
        {"<http://e/" + quoted + "> <http://e/q> 1 .\n", std::nullopt},
        {"# " + quoted + "\n<http://e/p> <http://e/q> 1 .\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(turtle_nesting_passes(c.text, TURTLE_NESTING_LIMIT), c.passes) << c.text.substr(0, 60);
    }
}

// The mark is the three bytes EF BB BF. Alone it must give neither an error nor a statement, and
// before a statement it must not become part of the subject.
TEST(TurtleIndex, AFileOfOnlyAByteOrderMarkIsEmpty) {
    const TurtleIndex only = TurtleIndex::read_text("\xEF\xBB\xBF", "/b/bom.ttl");
    EXPECT_TRUE(only.errors().empty());
    EXPECT_TRUE(only.statements().empty());
    const TurtleIndex before = TurtleIndex::read_text("\xEF\xBB\xBF<http://e/p> <http://e/q> 1 .\n", "/b/bom.ttl");
    EXPECT_TRUE(before.errors().empty());
    ASSERT_EQ(before.statements().size(), 1u);
    EXPECT_EQ(before.statements()[0].object, "1");
}

// A bundle whose files are not all Turtle to read: a link to /dev/zero, a
// FIFO, a file nested too deep, and a data file it names by its absolute path.
class RefusedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directories. Tests within one process reuse the name, so they depend on TearDown having
        // removed it.
        root_ = std::filesystem::temp_directory_path() / ("vetter-files-" + std::to_string(::getpid()));
        dir_ = root_ / "b.lv2";
        std::filesystem::create_directories(dir_);
        // A second name for the same directory. The manifest's absolute link below is always
        // written with dir_, so a bundle opened as link.lv2 names its own file by a different
        // path.
        std::filesystem::create_directory_symlink(dir_, root_ / "link.lv2");
        write("manifest.ttl",
              "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
              "<http://e/zero> rdfs:seeAlso <zero.ttl> .\n"
              "<http://e/fifo> rdfs:seeAlso <fifo.ttl> .\n"
              "<http://e/deep> rdfs:seeAlso <deep.ttl> .\n"
              "<http://e/abs> rdfs:seeAlso <file://" +
                  dir_.string() + "/abs.ttl> .\n");
        std::filesystem::create_symlink("/dev/zero", dir_ / "zero.ttl");
        // Opening a FIFO to read blocks until there is a writer, and /dev/zero never ends, so a
        // reader that failed to refuse them could hang the test. If mkfifo fails, the test body is
        // skipped but TearDown still runs.
        ASSERT_EQ(::mkfifo((dir_ / "fifo.ttl").c_str(), 0600), 0);
        std::string deep(1, '\n');
        deep += nested(20000);
        write("deep.ttl", deep);
        // The statement before the stray word is valid, so a test can check that it is kept
        // although the file ends in a syntax error.
        write("abs.ttl", "<http://e/abs> <http://e/q> 1 . bad\n");
        write("outside.ttl", "");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before anything reads it.
    void write(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    // The trailing slash marks a directory, and lets a file name be appended directly.
    static std::string uri(const std::filesystem::path& dir) { return "file://" + dir.string() + "/"; }
    // `i` must be a valid index; the tests assert the number of errors first.
    static std::string error_text(const TurtleIndex& index, std::size_t i) {
        const TurtleError& e = index.errors()[i];
        return index.shown_path(e.at) + ":" + at(e.at) + ": " + std::string(e.message);
    }

    std::filesystem::path root_;
    std::filesystem::path dir_;
};

TEST_F(RefusedFiles, AreErrorsWhereTheyAreNamedAndNeverRead) {
    struct Case {
        const char* subject;
        const char* error;
    };
    const Case cases[] = {
        {"http://e/zero", "manifest.ttl:2:30: file zero.ttl not read (not a regular file)"},
        {"http://e/fifo", "manifest.ttl:3:30: file fifo.ttl not read (not a regular file)"},
        {"http://e/deep", "deep.ttl:2:3867: nested deeper than 256 levels"},
    };
    for (const Case& c : cases) {
        // Only one subject is asked for at a time, so the manifest's links for the other subjects
        // add no errors and exactly one is expected.
        const std::string subjects[] = {c.subject};
        const TurtleIndex index = TurtleIndex::read_bundle(uri(dir_), subjects);
        ASSERT_EQ(index.errors().size(), 1u) << c.subject;
        EXPECT_EQ(error_text(index, 0), c.error);
        EXPECT_TRUE(index.refused());
    }
}

TEST_F(RefusedFiles, FilesInsideTheBundleAreFoundByTheirRealPlace) {
    const std::string subjects[] = {"http://e/abs"};
    // The real path, the symbolic link and a path with a "." in it must all give the same two
    // files and the same short name in the error.
    for (const std::filesystem::path& named : {dir_, root_ / "link.lv2", root_ / "." / "b.lv2"}) {
        const TurtleIndex index = TurtleIndex::read_bundle(uri(named), subjects);
        ASSERT_EQ(index.files().size(), 2u) << named;
        EXPECT_NE(index.find("http://e/abs", "http://e/q"), nullptr);
        ASSERT_EQ(index.errors().size(), 1u);
        EXPECT_EQ(error_text(index, 0), "abs.ttl:2:1: bad verb");
        // A syntax error is not a refusal: the file was read up to the error, and its first
        // statement was found above.
        EXPECT_FALSE(index.refused());
    }
}

// What lilv would read beyond the bundle's own files is refused too, but
// never read.
TEST_F(RefusedFiles, LilvsOtherFilesAreRefusedAtNoPlace) {
    // The second file is regular and empty, so it gives no error, and the single one expected is
    // for /dev/null.
    const std::string lilv_files[] = {"file:///dev/null", uri(dir_) + "outside.ttl"};
    const TurtleIndex index = TurtleIndex::read_bundle(uri(dir_), {}, lilv_files);
    ASSERT_EQ(index.errors().size(), 1u);
    EXPECT_EQ(index.errors()[0].message, "file /dev/null not read (not a regular file)");
    // The path came from the caller's list and not from a statement, so there is no line to point
    // to.
    EXPECT_FALSE(index.location(index.errors()[0].at));
    EXPECT_TRUE(index.refused());
    EXPECT_EQ(index.files().size(), 2u);
}

TEST(TurtleFile, RefusesWhatLilvMustNotRead) {
    const std::filesystem::path big =
        std::filesystem::temp_directory_path() / ("vetter-big-" + std::to_string(::getpid()) + ".ttl");
    std::ofstream(big).close();
    // One byte over the limit is the smallest size that must be refused. Resizing sets it without
    // writing the contents out.
    std::filesystem::resize_file(big, TURTLE_FILE_LIMIT + 1);
    const std::optional<TurtleRefusal> large = refuse_turtle_file(big.c_str());
    // Removed before the assertions, since a failing ASSERT returns at once and would leave the
    // file behind.
    std::filesystem::remove(big);
    ASSERT_TRUE(large);
    EXPECT_EQ(refusal_text("big.ttl", *large), "big.ttl: larger than 64 MB");
    const std::optional<TurtleRefusal> device = refuse_turtle_file("/dev/zero");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->reason, "not a regular file");
    // lilv says itself what it cannot open.
    EXPECT_FALSE(refuse_turtle_file("/nonexistent/manifest.ttl"));
}

}  // namespace
}  // namespace vetter
