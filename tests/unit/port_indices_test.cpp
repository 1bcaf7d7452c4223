// How a plugin's Turtle numbers its ports, read as lilv reads the indices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/subjects.h"
#include "turtle_index.h"

namespace vetter {
namespace {

// A plugin with one port per index written ("" for a port without one), the
// ports named a, b, c... in that order.
std::string plugin_ttl(const std::vector<std::string>& indices) {
    std::string text = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<http://e/p> a lv2:Plugin";
    char symbol = 'a';
    for (const std::string& index : indices) {
        text += " ;\n    lv2:port [ lv2:symbol \"" + std::string(1, symbol++) + "\"";
        if (!index.empty()) text += " ; lv2:index " + index;
        text += " ]";
    }
    return text + " .\n";
}

// Each problem as "FAULT detail @line".
std::vector<std::string> problems_of(const std::vector<std::string>& indices, bool* loadable = nullptr) {
    static constexpr const char* NAMES[] = {"not-found", "not-integer", "out-of-range",
                                            "shared",    "unused",      "past-last"};
    const TurtleIndex index = TurtleIndex::read_text(plugin_ttl(indices), "/b/p.ttl");
    const PortNumbering numbering = read_port_numbering(index, "http://e/p");
    if (loadable != nullptr) *loadable = numbering.loadable;
    std::vector<std::string> out;
    for (const PortIndexProblem& p : port_index_problems(numbering)) {
        out.push_back(std::string(NAMES[static_cast<int>(p.fault)]) + " " + p.detail + " @" +
                      std::to_string(p.at->at.line));
    }
    return out;
}

TEST(PortIndices, NameEveryFaultAtItsStatement) {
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
        EXPECT_EQ(problems_of(c.indices, &loadable), c.problems) << written;
        EXPECT_EQ(loadable, c.loadable) << written;
    }
}

}  // namespace
}  // namespace vetter
