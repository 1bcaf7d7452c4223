// How the plugin's own Turtle describes its ports, against what lilv loaded.
// lilv loads no port at all of a plugin whose indices leave a gap, or that has
// a port without an integer index or a valid symbol, and merges ports that
// share an index, and says so only on standard error; the checks would then
// pass a plugin without its ports. Each fault is a failure of the plugin, and
// only faults make entries, so the report of a plugin described well is as
// before.
#include <lv2/core/lv2.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "checks/subjects.h"
#include "turtle_index.h"
#include "vocab.h"

namespace vetter {

namespace {

constexpr const char* XSD_INTEGER = NS_XSD "integer";

// What names a port in a finding: its symbol, else its URI, else that it has
// neither.
// "<uri>", built by appending: GCC 12 at -O3 takes "<" + std::string for
// overlapping copies.
std::string bracketed(std::string_view uri) {
    std::string text(1, '<');
    text += uri;
    text.push_back('>');
    return text;
}

std::string port_name(const TurtleStatement* symbol, const TurtleStatement& port) {
    if (symbol != nullptr && symbol->object_kind == TurtleNodeKind::LITERAL && !symbol->object.empty())
        return std::string(symbol->object);
    if (port.object_kind == TurtleNodeKind::URI) return bracketed(port.object);
    return "without lv2:symbol";
}

// "text (what)": a value followed by what it belongs to, built by appending.
std::string with_owner(std::string_view text, std::string_view owner) {
    std::string out(text);
    out += " (";
    out += owner;
    out.push_back(')');
    return out;
}

// Where a port without a symbol is: at its index, else its URI.
std::string port_place(const DescribedPort& port) {
    if (port.index != nullptr) {
        std::string place = "lv2:index ";
        place += port.index->object;
        return place;
    }
    if (port.port->object_kind == TurtleNodeKind::URI) return bracketed(port.port->object);
    return "without lv2:index";
}

// Whether lilv takes the symbol: a literal that lilv reads as text (no
// language tag, which lilv's choice of language can drop, and no type it
// reads as a number or a truth value) made of letters, digits and '_', not
// beginning with a digit.
bool lilv_symbol(const TurtleStatement& symbol) {
    static constexpr std::string_view NOT_TEXT[] = {
        "http://www.w3.org/2001/XMLSchema#integer", "http://www.w3.org/2001/XMLSchema#decimal",
        "http://www.w3.org/2001/XMLSchema#double",  "http://www.w3.org/2001/XMLSchema#float",
        "http://www.w3.org/2001/XMLSchema#boolean", "http://www.w3.org/2001/XMLSchema#base64Binary"};
    if (symbol.object_kind != TurtleNodeKind::LITERAL || !symbol.language.empty()) return false;
    if (std::find(std::begin(NOT_TEXT), std::end(NOT_TEXT), symbol.datatype) != std::end(NOT_TEXT)) return false;
    const std::string_view text = symbol.object;
    if (!text.empty() && text.front() >= '0' && text.front() <= '9') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The index as lilv reads an integer literal (xsd:integer, and no other
// type): strtol, kept in an int, used as an unsigned 32-bit number.
std::optional<uint32_t> lilv_number(const TurtleStatement& index) {
    if (index.object_kind != TurtleNodeKind::LITERAL || index.datatype != XSD_INTEGER) return std::nullopt;
    const std::string text(index.object);
    const long value = std::strtol(text.c_str(), nullptr, 10);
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

DescribedPorts read_described_ports(const TurtleIndex& turtle, std::string_view plugin_uri) {
    DescribedPorts ports;
    std::unordered_set<std::string_view> seen;
    for (const TurtleStatement* port : turtle.about(plugin_uri, LV2_CORE__port)) {
        // A port named twice is one port.
        if (port->object_kind == TurtleNodeKind::LITERAL || !seen.insert(port->object).second) continue;
        DescribedPort& described = ports.list.emplace_back();
        described.port = port;
        described.index = turtle.find(port->object, LV2_CORE__index);
        described.symbol = turtle.find(port->object, LV2_CORE__symbol);
        described.name = port_name(described.symbol, *port);
        if (described.index != nullptr) described.number = lilv_number(*described.index);
        described.symbol_valid = described.symbol != nullptr && lilv_symbol(*described.symbol);
    }
    const uint32_t below = holdable_below(ports.list.size());
    for (const DescribedPort& port : ports.list) {
        if (port.number && *port.number >= below) ports.loadable = false;
    }
    return ports;
}

bool loaded_as_described(const LilvPlugin* plugin, const DescribedPorts& ports) {
    if (lilv_plugin_get_num_ports(plugin) != ports.list.size()) return false;
    for (const DescribedPort& described : ports.list) {
        if (!described.number) return false;
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, *described.number);
        const LilvNode* symbol = port != nullptr ? lilv_port_get_symbol(plugin, port) : nullptr;
        const char* text = symbol != nullptr ? lilv_node_as_string(symbol) : nullptr;
        if (text == nullptr || described.name != text) return false;
    }
    return true;
}

std::vector<PortProblem> port_problems(const DescribedPorts& ports) {
    std::vector<PortProblem> problems;
    const std::size_t count = ports.list.size();
    const uint32_t below = holdable_below(count);
    std::map<uint32_t, std::vector<const DescribedPort*>> by_number;
    const TurtleStatement* first_unnumbered = nullptr;  // the first port without a usable index
    for (const DescribedPort& port : ports.list) {
        const std::size_t before = problems.size();
        if (port.index == nullptr) {
            problems.push_back({PortFault::INDEX_NOT_FOUND, port.name, port.port});
        } else if (!port.number) {
            problems.push_back({PortFault::INDEX_NOT_INTEGER, port.name, port.index});
        } else if (*port.number >= below) {
            problems.push_back({PortFault::INDEX_OUT_OF_RANGE, with_owner(port.index->object, port.name), port.index});
        } else {
            by_number[*port.number].push_back(&port);
        }
        if (problems.size() > before && first_unnumbered == nullptr) first_unnumbered = problems.back().at;
        if (port.symbol == nullptr) {
            problems.push_back({PortFault::SYMBOL_NOT_FOUND, port_place(port), port.port});
        } else if (!port.symbol_valid) {
            problems.push_back(
                {PortFault::SYMBOL_NOT_VALID, with_owner(port.symbol->object, port_place(port)), port.symbol});
        }
    }
    // Where the numbers go wrong: the first index past the last port, else
    // the first port that shares an index with an earlier one, else the
    // first port without a usable index.
    const TurtleStatement* wrong = first_unnumbered;
    bool shared = false;
    for (const auto& [number, ports] : by_number) {
        if (ports.size() < 2) continue;
        std::string names;
        for (const DescribedPort* port : ports) names += (names.empty() ? "" : ", ") + port->name;
        problems.push_back({PortFault::INDEX_SHARED, with_owner(std::to_string(number), names), number_at(*ports[1])});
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
            {PortFault::INDEX_UNUSED, number_runs(unused), wrong != nullptr ? wrong : ports.list.front().port});
    }
    for (auto it = past; it != by_number.end(); ++it) {
        for (const DescribedPort* port : it->second) {
            problems.push_back(
                {PortFault::INDEX_PAST_LAST, std::string(port->index->object) + " (" + port->name + ")", port->index});
        }
    }
    return problems;
}

namespace {

constexpr const char* PORT_INDEX_HINT =
    "Ports are numbered from 0 to one less than their number, each index on one port. lilv loads no port at all of "
    "a plugin with a gap or with a port without an integer index, and only one of the ports that share an index: "
    "hosts see the plugin with fewer ports than it has.";
constexpr const char* PORT_SYMBOL_HINT =
    "A port's symbol is a text of letters, digits and '_' that does not begin with a digit. lilv loads no port at "
    "all of a plugin with a port without one: hosts see the plugin without ports.";

constexpr Finding PORT_INDEX_NOT_FOUND{LEVEL_FAIL, 0, "lv2:index not found for port %s", LV2_CORE__index,
                                       PORT_INDEX_HINT};
constexpr Finding PORT_INDEX_NOT_INTEGER{LEVEL_FAIL, 0, "lv2:index not an integer for port %s", LV2_CORE__index,
                                         PORT_INDEX_HINT};
constexpr Finding PORT_SYMBOL_NOT_FOUND{LEVEL_FAIL, 0, "lv2:symbol not found for the port at %s", LV2_CORE__symbol,
                                        PORT_SYMBOL_HINT};
constexpr Finding PORT_SYMBOL_NOT_VALID{LEVEL_FAIL, 0, "lv2:symbol %s not valid", LV2_CORE__symbol, PORT_SYMBOL_HINT};
constexpr Finding PORT_INDEX_OUT_OF_RANGE{
    LEVEL_FAIL, 0, "lv2:index %s out of range: its ports and the plugin not loaded", LV2_CORE__index,
    "lilv takes an index for the size of its table of ports: a negative one makes it write outside the table, a "
    "huge one makes the table gigabytes. vetter loads neither the plugin's ports nor the plugin."};
constexpr Finding PORT_INDEX_SHARED{LEVEL_FAIL, 0, "lv2:index %s on several ports", LV2_CORE__index, PORT_INDEX_HINT};
constexpr Finding PORT_INDEX_UNUSED{LEVEL_FAIL, 0, "lv2:index %s on no port", LV2_CORE__index, PORT_INDEX_HINT};
constexpr Finding PORT_INDEX_PAST_LAST{LEVEL_FAIL, 0, "lv2:index %s past the last port", LV2_CORE__index,
                                       PORT_INDEX_HINT};

// In the order of PortFault.
constexpr const Finding* DESCRIBED_PORT_FINDINGS[] = {
    &PORT_INDEX_NOT_FOUND,    &PORT_INDEX_NOT_INTEGER, &PORT_SYMBOL_NOT_FOUND, &PORT_SYMBOL_NOT_VALID,
    &PORT_INDEX_OUT_OF_RANGE, &PORT_INDEX_SHARED,      &PORT_INDEX_UNUSED,     &PORT_INDEX_PAST_LAST};

static_assert(std::size(DESCRIBED_PORT_FINDINGS) == static_cast<std::size_t>(PortFault::INDEX_PAST_LAST) + 1);

Verdict check_described_ports(const PortProblemSubject& s) {
    if (s.problem == nullptr) return nullptr;
    const auto fault = static_cast<std::size_t>(s.problem->fault);
    return {DESCRIBED_PORT_FINDINGS[fault], s.problem->detail};
}

}  // namespace

constexpr TestItem DESCRIBED_PORT_TESTS[] = {
    {"Plugin Ports", check_described_ports, DESCRIBED_PORT_FINDINGS},
};
static_assert(all_take<PortProblemSubject>(DESCRIBED_PORT_TESTS));

const std::span<const TestItem> described_port_tests = DESCRIBED_PORT_TESTS;

}  // namespace vetter
