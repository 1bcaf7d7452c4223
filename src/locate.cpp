/*
 * Finds the place in Turtle source that best matches a subject node and an About description.
 * locate() checks the subject, has statement_about() choose a statement through the TurtleIndex,
 * then turns that statement's position into a SourceLocation. The choice degrades in steps: exact
 * object, predicate alone, the deepest statement reached, the alternative path, the node's
 * description. port_nodes() separately maps port numbers to their nodes.
 */
#include "locate.h"

#include <lv2/core/lv2.h>

#include <span>

namespace vetter {
namespace {

std::size_t path_length(std::span<const char* const> path) {
    // The size check comes first because a path that fills its array has no terminating null.
    std::size_t n = 0;
    while (n < path.size() && path[n] != nullptr) ++n;
    return n;
}

struct Walk {
    const TurtleStatement* last = nullptr;  // the last statement found on the path
    bool started = false;                   // its first step was there
};

// Follows the predicates from the node; the last step prefers the statement
// with the object, and takes any with the predicate when none has it.
Walk follow(const TurtleIndex& index, std::string_view node, std::span<const char* const> path,
            std::string_view object) {
    Walk walk;
    std::string_view current = node;
    const std::size_t n = path_length(path);
    for (std::size_t i = 0; i < n; ++i) {
        const TurtleStatement* st = nullptr;
        if (i + 1 == n && !object.empty()) st = index.preferred(current, path[i], object);
        if (st == nullptr) st = index.preferred(current, path[i]);
        // A missing step ends the walk but keeps what was reached: if the second of two steps is
        // absent, the first step's statement is the result.
        if (st == nullptr) break;
        walk.last = st;
        walk.started = true;
        current = st->object;
    }
    return walk;
}

}  // namespace

// Slot i holds the node of port i, and stays empty when no port has that index.
std::vector<std::string_view> port_nodes(const TurtleIndex& index, std::string_view plugin, uint32_t n_ports) {
    std::vector<std::string_view> nodes(n_ports);
    for (const TurtleStatement* port : index.about(plugin, LV2_CORE__port)) {
        for (const TurtleStatement* number : index.about(port->object, LV2_CORE__index)) {
            // The index as written for the port numbered so: digits with no
            // leading zero.
            const std::string_view text = number->object;
            // Nine digits reach at most 999999999, so the uint32_t sum below cannot overflow.
            if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) continue;
            uint32_t value = 0;
            for (const char c : text) {
                if (c < '0' || c > '9') {
                    // UINT32_MAX is never below n_ports, so the range check rejects this text.
                    value = UINT32_MAX;
                    break;
                }
                value = value * 10 + static_cast<uint32_t>(c - '0');
            }
            // When two ports share an index, the first one found keeps the slot.
            if (value < n_ports && nodes[value].empty()) nodes[value] = port->object;
        }
    }
    return nodes;
}

const TurtleStatement* statement_about(const TurtleIndex& index, std::string_view node, const About& about,
                                       const Detail& detail) {
    std::array<const char*, 3> path = about.path;
    std::string_view object = about.object != nullptr ? about.object : "";
    if (about.detail == About::FromDetail::OBJECT && detail) object = *detail;
    if (about.detail == About::FromDetail::PREDICATE && detail) path = {detail->c_str(), nullptr, nullptr};

    const TurtleStatement* found = nullptr;
    if (path[0] == nullptr) {
        if (!object.empty()) found = index.preferred(node, {}, object);
    } else {
        Walk walk = follow(index, node, path, object);
        // A walk that stopped partway doesn't get here; its partial result beats the alternative
        // path.
        if (!walk.started && about.otherwise[0] != nullptr) walk = follow(index, node, about.otherwise, object);
        found = walk.last;
    }
    return found != nullptr ? found : index.description(node);
}

std::optional<SourceLocation> locate(const TurtleSubjectNode& subject, const About& about, const Detail& detail) {
    if (subject.index == nullptr || subject.node.empty()) return std::nullopt;
    const TurtleStatement* st = statement_about(*subject.index, subject.node, about, detail);
    if (st == nullptr) return std::nullopt;
    return subject.index->location(st->at);
}

}  // namespace vetter
