// Where in a bundle's Turtle a finding is: the statement its check names
// (About), followed from the node of the subject it judged, or the place
// where that subject is described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "records.h"
#include "turtle_index.h"

namespace vetter {

// The node that stands for a table's subject in the index.
struct TurtleSubjectNode {
    const TurtleIndex* index = nullptr;
    std::string node;  // empty: the subject is not in the index
};

// The ports' nodes by index: of the plugin's lv2:port nodes, the first whose
// lv2:index is that number; empty for an index the Turtle read describes
// none for. One pass for all `n_ports` ports.
std::vector<std::string_view> port_nodes(const TurtleIndex& index, std::string_view plugin, uint32_t n_ports);

// The statement a finding is about, as About says; where nothing on its
// path is written, the subject's description. Null when the index holds
// nothing about the subject.
const TurtleStatement* statement_about(const TurtleIndex& index, std::string_view node, const About& about,
                                       const Detail& detail);

// The location of that statement.
std::optional<SourceLocation> locate(const TurtleSubjectNode& subject, const About& about, const Detail& detail);

}  // namespace vetter
