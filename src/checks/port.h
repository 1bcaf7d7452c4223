// The port checks' view of the plugin under test: what every port run needs
// and what is the same for all ports of the plugin, gathered once.
#pragma once

#include <unordered_set>

#include "lilv_ptr.h"
#include "report.h"
#include "vetter.h"

namespace vetter {

// A plugin can have over a thousand ports; asking lilv for every other port's
// symbol, or scanning the world for the declared port classes, in each port
// run would make the port suite cost the square of the ports.
struct PortCache {
    const LilvPlugin* plugin = nullptr;
    NodesPtr port_classes;                               // every s with s rdfs:subClassOf lv2:Port
    NodesPtr port_properties;                            // every s with s rdf:type lv2:PortProperty
    std::unordered_set<const LilvPort*> shared_symbols;  // ports with a symbol that another port has too
    bool has_urid_map = false;
};

PortCache build_port_cache(const RunState& st);

// Holds the cache of the current plugin in the run state for as long as it
// lives, and takes it out again when it goes.
class PortChecksScope {
public:
    explicit PortChecksScope(RunState& st);
    ~PortChecksScope();
    PortChecksScope(const PortChecksScope&) = delete;
    PortChecksScope& operator=(const PortChecksScope&) = delete;

private:
    RunState& st_;
    PortCache cache_;
};

// Gathers the plugin-wide facts of the port checks; keep the result alive
// over the port loop.
[[nodiscard]] PortChecksScope prepare_port_checks(RunState& st);

// A unit value is a URI, or an object described in place as a units:Unit.
bool names_unit(const RunState& st, const LilvNode* unit);

// Whether a float has no fractional part; infinities have none, NaN has one.
bool has_whole_value(float x);

// Whether a default or bound is written as the kind of literal the port's
// properties call for: an integer, a boolean, or a float, tested in that order.
const Finding* literal_kind(const LilvNode* value, bool integer, bool toggled);

}  // namespace vetter
