// Where in a bundle's Turtle a finding is: the statement its check names
// (About), followed from the node of the subject it judged, or the place
// where that subject is described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue.h"
#include "records.h"
#include "turtle_index.h"

namespace vetter {

// The node that stands for a table's subject in the index.
struct TurtleSubjectNode {
    const TurtleIndex* index = nullptr;
    std::string node;  // empty: the subject is not in the index
};

// A port's node: the plugin's lv2:port whose lv2:index is `port_index`;
// empty when the Turtle read describes none.
std::string port_node(const TurtleIndex& index, std::string_view plugin, uint32_t port_index);

// The statement a finding is about, as About says; where nothing on its
// path is written, the subject's description. Null when the index holds
// nothing about the subject.
const TurtleStatement* statement_about(const TurtleIndex& index, std::string_view node, const About& about,
                                       const Detail& detail);

// The location of that statement.
std::optional<SourceLocation> locate(const TurtleSubjectNode& subject, const About& about, const Detail& detail);

}  // namespace vetter
