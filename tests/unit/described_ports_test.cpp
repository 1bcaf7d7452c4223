// How a plugin's Turtle describes its ports, read as lilv reads the indices
// and symbols.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/subjects.h"
#include "turtle_index.h"

namespace vetter {
namespace {

// A plugin with one port per index written ("" for a port without one), the
// ports named a, b, c... in that order, each on a line of its own from line 3.
// An index may go on to other statements of the port.
std::string plugin_ttl(const std::vector<std::string>& indices, bool symbols = true) {
    std::string text = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<http://e/p> a lv2:Plugin";
    char symbol = 'a';
    for (const std::string& index : indices) {
        text += " ;\n    lv2:port [ ";
        if (!index.empty()) text += "lv2:index " + index + " ; ";
        if (symbols) text += "lv2:symbol \"" + std::string(1, symbol) + "\"";
        ++symbol;
        text += " ]";
    }
    return text + " .\n";
}

// Each problem as "FAULT detail @line".
std::vector<std::string> problems_of(const std::string& ttl, bool* loadable = nullptr) {
    static constexpr const char* NAMES[] = {"not-found",    "not-integer", "no-symbol", "bad-symbol",
                                            "out-of-range", "shared",      "unused",    "past-last"};
    const TurtleIndex index = TurtleIndex::read_text(ttl, "/b/p.ttl");
    const DescribedPorts ports = read_described_ports(index, "http://e/p");
    if (loadable != nullptr) *loadable = ports.loadable;
    std::vector<std::string> out;
    for (const PortProblem& p : port_problems(ports)) {
        out.push_back(std::string(NAMES[static_cast<int>(p.fault)]) + " " + p.detail + " @" +
                      std::to_string(p.at->at.line));
    }
    return out;
}

TEST(DescribedPorts, NameEveryFaultAtItsStatement) {
    using V = std::vector<std::string>;
    struct Case {
        V indices;
        V problems;
        bool loadable;
    };
    // Ports a, b, c... are written on lines 3, 4, 5...
    const Case cases[] = {
        {{}, {}, true},
        {{"0", "1", "2"}, {}, true},
        {{"2", "0", "1"}, {}, true},  // written out of order
        {{"0", "1", "3"}, {"unused 2 @5", "past-last 3 (c) @5"}, true},
        {{"0", "1", "1"}, {"shared 1 (b, c) @5", "unused 2 @5"}, true},
        {{"1", "1", "1"}, {"shared 1 (a, b, c) @4", "unused 0, 2 @4"}, true},
        // Runs of unused indices are joined, pairs are not.
        {{"5", "5", "5", "5"},
         {"shared 5 (a, b, c, d) @4", "unused 0-3 @3", "past-last 5 (a) @3", "past-last 5 (b) @4", "past-last 5 (c) @5",
          "past-last 5 (d) @6"},
         true},
        {{"3", "2"}, {"unused 0, 1 @4", "past-last 2 (b) @4", "past-last 3 (a) @3"}, true},
        {{"0", ""}, {"not-found b @4", "unused 1 @4"}, true},
        {{"0", "\"1\""}, {"not-integer b @4", "unused 1 @4"}, true},
        {{"0", "1.0"}, {"not-integer b @4", "unused 1 @4"}, true},
        // lilv reads xsd:integer as a number, and not xsd:int.
        {{"0", "\"1\"^^<http://www.w3.org/2001/XMLSchema#integer>"}, {}, true},
        {{"0", "\"1\"^^<http://www.w3.org/2001/XMLSchema#int>"}, {"not-integer b @4", "unused 1 @4"}, true},
        // lilv keeps the number in an int and uses it unsigned: -1 is past
        // any table, and 2^32 is 0.
        {{"0", "-1"}, {"out-of-range -1 (b) @4", "unused 1 @4"}, false},
        {{"0", "4294967295"}, {"out-of-range 4294967295 (b) @4", "unused 1 @4"}, false},
        {{"1", "4294967296"}, {}, true},
        {{"0", "65535"}, {"unused 1 @4", "past-last 65535 (b) @4"}, true},
        {{"0", "65536"}, {"out-of-range 65536 (b) @4", "unused 1 @4"}, false},
    };
    for (const Case& c : cases) {
        std::string written;
        for (const std::string& i : c.indices) written += "[" + i + "]";
        bool loadable = true;
        EXPECT_EQ(problems_of(plugin_ttl(c.indices), &loadable), c.problems) << written;
        EXPECT_EQ(loadable, c.loadable) << written;
    }
}

// lilv takes as a symbol a text that is a C identifier, and drops every port
// of a plugin with a port without one.
TEST(DescribedPorts, NameSymbolsLilvRefuses) {
    using V = std::vector<std::string>;
    const struct {
        const char* symbol;  // the second port's lv2:symbol, as written
        V problems;
    } cases[] = {
        {"\"b_2\"", {}},
        {"\"\"", {}},  // lilv takes an empty one
        {"\"2b\"", {"bad-symbol 2b (lv2:index 1) @4"}},
        {"\"b-2\"", {"bad-symbol b-2 (lv2:index 1) @4"}},
        {"\"b\u00E4\"", {"bad-symbol b\u00E4 (lv2:index 1) @4"}},
        {"<http://e/b>", {"bad-symbol http://e/b (lv2:index 1) @4"}},
        {"true", {"bad-symbol true (lv2:index 1) @4"}},
        {"5", {"bad-symbol 5 (lv2:index 1) @4"}},
        // lilv keeps only texts in the language it prefers, or without one.
        {"\"b\"@en", {"bad-symbol b (lv2:index 1) @4"}},
        // A type lilv does not know is text to it.
        {"\"b\"^^<http://www.w3.org/2001/XMLSchema#string>", {}},
    };
    for (const auto& c : cases) {
        const std::string ttl =
            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<http://e/p> a lv2:Plugin ;\n"
            "    lv2:port [ lv2:index 0 ; lv2:symbol \"a\" ] ,\n"
            "        [ lv2:index 1 ; lv2:symbol " +
            std::string(c.symbol) + " ] .\n";
        EXPECT_EQ(problems_of(ttl), c.problems) << c.symbol;
    }
    // Without symbols the ports are named by their index, else their URI.
    EXPECT_EQ(problems_of(plugin_ttl({"0", ""}, false)),
              (V{"no-symbol lv2:index 0 @3", "not-found without lv2:symbol @4", "no-symbol without lv2:index @4",
                 "unused 1 @4"}));
    EXPECT_EQ(problems_of("<http://e/p> <http://lv2plug.in/ns/lv2core#port> <http://e/p#in> .\n"),
              (V{"not-found <http://e/p#in> @1", "no-symbol <http://e/p#in> @1", "unused 0 @1"}));
}

}  // namespace
}  // namespace vetter
