// How the plugin's own Turtle numbers its ports, against what lilv loaded.
// lilv loads no port at all of a plugin whose indices leave a gap or that has
// a port without an integer index, and merges ports that share an index, and
// says so only on standard error; the checks would then pass a plugin without
// its ports. Each fault is a failure of the plugin, and only faults make
// entries, so the report of a plugin numbered well is as before.
#include <lv2/core/lv2.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <unordered_set>

#include "checks/subjects.h"
#include "turtle_index.h"

namespace vetter {

namespace {

constexpr const char* XSD_INTEGER = "http://www.w3.org/2001/XMLSchema#integer";

// What names a port in a finding: its symbol, else its URI, else that it has
// neither.
std::string port_name(const TurtleIndex& turtle, const std::string& node, TurtleNodeKind kind) {
    for (const TurtleStatement* symbol : turtle.about(node, LV2_CORE__symbol)) {
        if (symbol->object_kind == TurtleNodeKind::LITERAL && !symbol->object.empty()) return symbol->object;
    }
    if (kind == TurtleNodeKind::URI) return "<" + node + ">";
    return "without lv2:symbol";
}

// The index as lilv reads an integer literal (xsd:integer, and no other
// type): strtol, kept in an int, used as an unsigned 32-bit number.
std::optional<uint32_t> lilv_number(const TurtleStatement& index) {
    if (index.object_kind != TurtleNodeKind::LITERAL || index.datatype != XSD_INTEGER) return std::nullopt;
    const long value = std::strtol(index.object.c_str(), nullptr, 10);
    return static_cast<uint32_t>(static_cast<int>(value));
}

// The largest index lilv may be handed for this many ports.
uint32_t holdable_below(std::size_t ports) {
    return static_cast<uint32_t>(std::max<std::size_t>(ports, MAX_LOADED_PORT_INDEX + 1U));
}

// "2, 5-7": ascending numbers, runs joined.
std::string number_runs(const std::vector<uint32_t>& numbers) {
    std::string out;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(numbers[i]);
        if (j > i) out += (j == i + 1 ? ", " : "-") + std::to_string(numbers[j]);
        i = j + 1;
    }
    return out;
}

// Where a port's number is written: its lv2:index, else its lv2:port.
const TurtleStatement* number_at(const DescribedPort& port) { return port.index != nullptr ? port.index : port.port; }

}  // namespace

PortNumbering read_port_numbering(const TurtleIndex& turtle, std::string_view plugin_uri) {
    PortNumbering numbering;
    std::unordered_set<std::string_view> seen;
    for (const TurtleStatement* port : turtle.about(plugin_uri, LV2_CORE__port)) {
        // A port named twice is one port.
        if (port->object_kind == TurtleNodeKind::LITERAL || !seen.insert(port->object).second) continue;
        DescribedPort& described = numbering.ports.emplace_back();
        described.port = port;
        described.index = turtle.find(port->object, LV2_CORE__index);
        described.name = port_name(turtle, port->object, port->object_kind);
        if (described.index != nullptr) described.number = lilv_number(*described.index);
    }
    const uint32_t below = holdable_below(numbering.ports.size());
    for (const DescribedPort& port : numbering.ports) {
        if (port.number && *port.number >= below) numbering.loadable = false;
    }
    return numbering;
}

bool loaded_as_described(const LilvPlugin* plugin, const PortNumbering& numbering) {
    if (lilv_plugin_get_num_ports(plugin) != numbering.ports.size()) return false;
    for (const DescribedPort& described : numbering.ports) {
        if (!described.number) return false;
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, *described.number);
        const LilvNode* symbol = port != nullptr ? lilv_port_get_symbol(plugin, port) : nullptr;
        const char* text = symbol != nullptr ? lilv_node_as_string(symbol) : nullptr;
        if (text == nullptr || described.name != text) return false;
    }
    return true;
}

std::vector<PortIndexProblem> port_index_problems(const PortNumbering& numbering) {
    std::vector<PortIndexProblem> problems;
    const std::size_t count = numbering.ports.size();
    const uint32_t below = holdable_below(count);
    std::map<uint32_t, std::vector<const DescribedPort*>> by_number;
    for (const DescribedPort& port : numbering.ports) {
        if (port.index == nullptr) {
            problems.push_back({PortIndexFault::NOT_FOUND, port.name, port.port});
        } else if (!port.number) {
            problems.push_back({PortIndexFault::NOT_INTEGER, port.name, port.index});
        } else if (*port.number >= below) {
            problems.push_back({PortIndexFault::OUT_OF_RANGE, port.index->object + " (" + port.name + ")", port.index});
        } else {
            by_number[*port.number].push_back(&port);
        }
    }
    // Where the numbers go wrong: the first index past the last port, else
    // the first port that shares an index with an earlier one, else the
    // first port without a usable index.
    const TurtleStatement* wrong = problems.empty() ? nullptr : problems.front().at;
    bool shared = false;
    for (const auto& [number, ports] : by_number) {
        if (ports.size() < 2) continue;
        std::string names;
        for (const DescribedPort* port : ports) names += (names.empty() ? "" : ", ") + port->name;
        problems.push_back({PortIndexFault::SHARED, std::to_string(number) + " (" + names + ")", number_at(*ports[1])});
        if (!shared) wrong = problems.back().at;
        shared = true;
    }
    const auto past = by_number.lower_bound(static_cast<uint32_t>(count));
    if (past != by_number.end()) wrong = number_at(*past->second.front());
    std::vector<uint32_t> unused;
    for (uint32_t i = 0; i < count; ++i) {
        if (!by_number.contains(i)) unused.push_back(i);
    }
    if (!unused.empty()) {
        problems.push_back(
            {PortIndexFault::UNUSED, number_runs(unused), wrong != nullptr ? wrong : numbering.ports.front().port});
    }
    for (auto it = past; it != by_number.end(); ++it) {
        for (const DescribedPort* port : it->second) {
            problems.push_back({PortIndexFault::PAST_LAST, port->index->object + " (" + port->name + ")", port->index});
        }
    }
    return problems;
}

namespace {

constexpr const char* PORT_INDEX_HINT =
    "Ports are numbered from 0 to one less than their number, each index on one port. lilv loads no port at all of "
    "a plugin with a gap or with a port without an integer index, and only one of the ports that share an index: "
    "hosts see the plugin with fewer ports than it has.";

constexpr Finding PORT_INDEX_NOT_FOUND{LEVEL_FAIL, 0, "lv2:index not found for port %s", LV2_CORE__index,
                                       PORT_INDEX_HINT};
constexpr Finding PORT_INDEX_NOT_INTEGER{LEVEL_FAIL, 0, "lv2:index not an integer for port %s", LV2_CORE__index,
                                         PORT_INDEX_HINT};
constexpr Finding PORT_INDEX_OUT_OF_RANGE{
    LEVEL_FAIL, 0, "lv2:index %s out of range: its ports and the plugin not loaded", LV2_CORE__index,
    "lilv takes an index for the size of its table of ports: a negative one makes it write outside the table, a "
    "huge one makes the table gigabytes. vetter loads neither the plugin's ports nor the plugin."};
constexpr Finding PORT_INDEX_SHARED{LEVEL_FAIL, 0, "lv2:index %s on several ports", LV2_CORE__index, PORT_INDEX_HINT};
constexpr Finding PORT_INDEX_UNUSED{LEVEL_FAIL, 0, "lv2:index %s on no port", LV2_CORE__index, PORT_INDEX_HINT};
constexpr Finding PORT_INDEX_PAST_LAST{LEVEL_FAIL, 0, "lv2:index %s past the last port", LV2_CORE__index,
                                       PORT_INDEX_HINT};

constexpr const Finding* PORT_INDEX_FINDINGS[] = {&PORT_INDEX_NOT_FOUND,    &PORT_INDEX_NOT_INTEGER,
                                                  &PORT_INDEX_OUT_OF_RANGE, &PORT_INDEX_SHARED,
                                                  &PORT_INDEX_UNUSED,       &PORT_INDEX_PAST_LAST};

static_assert(std::size(PORT_INDEX_FINDINGS) == static_cast<std::size_t>(PortIndexFault::PAST_LAST) + 1);

Verdict check_port_indices(const PortIndexSubject& s) {
    if (s.problem == nullptr) return nullptr;
    const auto fault = static_cast<std::size_t>(s.problem->fault);
    return {PORT_INDEX_FINDINGS[fault], s.problem->detail};
}

}  // namespace

constexpr TestItem PORT_INDEX_TESTS[] = {
    {"Plugin Port Indices", check_port_indices, PORT_INDEX_FINDINGS},
};
static_assert(all_take<PortIndexSubject>(PORT_INDEX_TESTS));

const std::span<const TestItem> port_index_tests = PORT_INDEX_TESTS;

}  // namespace vetter
