// Owners for what lilv hands out as new objects. What lilv lends (plugin and
// UI URIs, port symbols and classes, plugin classes) stays a plain const pointer.
#pragma once

#include <lilv/lilv.h>

#include <memory>

namespace vetter {

struct NodeFree {
    void operator()(LilvNode* n) const { lilv_node_free(n); }
};
struct NodesFree {
    void operator()(LilvNodes* n) const { lilv_nodes_free(n); }
};
struct ScalePointsFree {
    void operator()(LilvScalePoints* p) const { lilv_scale_points_free(p); }
};
struct UIsFree {
    void operator()(LilvUIs* u) const { lilv_uis_free(u); }
};
struct PluginClassesFree {
    void operator()(LilvPluginClasses* c) const { lilv_plugin_classes_free(c); }
};
struct StateFree {
    void operator()(LilvState* s) const { lilv_state_free(s); }
};
struct LilvStringFree {
    void operator()(char* s) const { lilv_free(s); }
};

using NodePtr = std::unique_ptr<LilvNode, NodeFree>;
using NodesPtr = std::unique_ptr<LilvNodes, NodesFree>;
using ScalePointsPtr = std::unique_ptr<LilvScalePoints, ScalePointsFree>;
using UIsPtr = std::unique_ptr<LilvUIs, UIsFree>;
using PluginClassesPtr = std::unique_ptr<LilvPluginClasses, PluginClassesFree>;
using StatePtr = std::unique_ptr<LilvState, StateFree>;
using LilvString = std::unique_ptr<char, LilvStringFree>;

}  // namespace vetter
