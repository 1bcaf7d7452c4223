// What each table's checks judge, gathered once before the table runs: a
// check reads its subject and returns a verdict, and never calls plugin code
// (the host asked the plugin everything a check needs beforehand).
#pragma once

#include <lilv/lilv.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/worker/worker.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalogue.h"
#include "lilv_ptr.h"
#include "world.h"

// The inline-display extension ships no header with LV2; these follow the
// records Harrison Consoles publish with it.
struct LV2_Inline_Display_Image_Surface {
    unsigned char* data;
    int width;
    int height;
    int stride;
};
struct LV2_Inline_Display {
    LV2_Handle handle;
    void (*queue_draw)(LV2_Handle handle);
};
struct LV2_Inline_Display_Interface {
    LV2_Inline_Display_Image_Surface* (*render)(LV2_Handle instance, uint32_t w, uint32_t max_h);
};

namespace vetter {

class RunObservations;  // checks/runtime.h
class TurtleIndex;      // turtle_index.h
struct TurtleError;
struct TurtleStatement;

// The interfaces the instance returned from extension_data; null where it
// returned none, or without an instance.
struct PluginInterfaces {
    const LV2_Worker_Interface* worker = nullptr;
    const LV2_Inline_Display_Interface* inline_display = nullptr;
    const LV2_State_Interface* state = nullptr;
    const LV2_Options_Interface* options = nullptr;
};

// One extension the plugin lists as lv2:extensionData, in lilv's order.
struct DeclaredExtension {
    const LilvNode* node;  // lent by the list in ExtensionAnswers
    bool defined;          // the world types it lv2:ExtensionData
    // The instance returned data for it. Without an instance, or after a
    // crash, nothing is asked and it counts as returned; a value that is no
    // URI cannot be asked for and counts as not returned.
    bool returned;
};

// What extension_data answered, beyond the interfaces.
struct ExtensionAnswers {
    bool probe_answered = false;  // data for PROBE_URI
    bool any_defined = false;     // the world defines any lv2:ExtensionData
    NodesPtr declared;            // the plugin's lv2:extensionData values
    // Up to and including the first that is not defined or not returned:
    // the rest are never asked.
    std::vector<DeclaredExtension> extensions;
};

// What every port run needs and what is the same for all ports of the
// plugin. A plugin can have over a thousand ports; asking lilv for every
// other port's symbol, or scanning the world for the declared port classes,
// in each port run would make the port table cost the square of the ports.
struct PortFacts {
    NodesPtr port_classes;                               // every s with s rdfs:subClassOf lv2:Port
    NodesPtr port_properties;                            // every s with s rdf:type lv2:PortProperty
    std::unordered_set<const LilvPort*> shared_symbols;  // ports with a symbol that another port has too
    bool has_urid_map = false;
};

struct PluginSubject {
    PluginSubject(const World& w, const LilvPlugin* p, const char* u) : world(w), plugin(p), uri(u) {}

    const World& world;
    const LilvPlugin* plugin = nullptr;
    const char* uri = "";                      // as given on the command line
    std::optional<std::string> lv2_path;       // LV2_PATH as the user set it
    bool instantiated = false;                 // at 48000 Hz, with the features it requires
    bool crashed = false;                      // a call into its code crashed before the checks
    std::optional<std::string> remote_binary;  // its lv2:binary, when that is no local file: never opened
    PluginInterfaces interfaces;
    ExtensionAnswers extensions;
    NodesPtr writables;  // patch:writable, or null
    NodesPtr readables;  // patch:readable, or null
    PortFacts ports;
    // The bundle's Turtle that describes the plugin, as it is written; null
    // where it was not read.
    const TurtleIndex* turtle = nullptr;
    // Its Turtle gives a port an index that lilv cannot hold: lilv was never
    // asked for its ports, nor the plugin instantiated, and it has none here.
    bool ports_withheld = false;

    const LilvNode* node(VocabId id) const { return world.node(id); }
};

// The number of ports lilv loaded; none where they were withheld from it.
inline uint32_t loaded_ports(const PluginSubject& s) {
    return s.ports_withheld ? 0 : lilv_plugin_get_num_ports(s.plugin);
}

struct PortSubject {
    PortSubject(const PluginSubject& owner, const LilvPort* p) : plugin(owner), port(p) {}

    const PluginSubject& plugin;
    const LilvPort* port = nullptr;
    bool control_like = false;  // a control or CV port
    bool control_input = false;
    bool integer = false;
    bool toggled = false;
    bool sample_rate = false;  // lv2:sampleRate: the bounds are fractions of the rate
    // The default, minimum and maximum as written, read for control and CV
    // inputs (the bounds not for toggled ports); null where not read or not
    // there.
    NodePtr default_value;
    NodePtr minimum_value;
    NodePtr maximum_value;
    // What "Port Range" compares: the number written, else 0, 0 and 1.
    float default_number = 0.0F;
    float minimum_number = 0.0F;
    float maximum_number = 1.0F;

    const LilvNode* node(VocabId id) const { return plugin.node(id); }
};

struct ParameterSubject {
    const PluginSubject& plugin;
    const LilvNode* parameter = nullptr;
    bool writable = false;  // listed as patch:writable, else as patch:readable
};

// Why the host gave up on a UI's library, the UI's own doing: its binary is
// no local file and was never opened, or its lv2ui_descriptor went on past
// MAX_UI_DESCRIPTORS without returning NULL.
enum class UiBinaryFault { NONE, NOT_LOCAL, ENDLESS_DESCRIPTORS };
inline constexpr uint32_t MAX_UI_DESCRIPTORS = 1024;

// What the UI's descriptor returned, asked by the host once its library is
// loaded and the descriptor found; or why its library was given up on.
struct UiAnswers {
    const LV2UI_Idle_Interface* idle = nullptr;
    const LV2UI_Show_Interface* show = nullptr;
    const LV2UI_Resize* resize = nullptr;
    bool probe_answered = false;  // data for PROBE_URI
    UiBinaryFault binary_fault = UiBinaryFault::NONE;
    std::string binary_uri;  // with a fault: the ui:binary
};

// What opening the UI showed (--open-ui), kept by the host while it drove
// the UI: each detail is the first sign of its fault.
struct UiRunSeen {
    Detail not_opened;        // why the UI was not opened at all
    Detail not_instantiated;  // instantiation returned no UI
    Detail stopped;           // how and in which step its code did not return
    Detail bad_index;         // a write or touch to a port the plugin does not have
    Detail bad_protocol;      // a write in a protocol the port does not take
    Detail out_of_bounds;     // a control value outside the port's bounds
    bool no_widget = false;   // an embeddable UI gave no widget
    Detail still_mapped;      // windows still mapped after cleanup
    Detail idle_closed;       // idle() said the UI was closed while it was open
    Detail bad_resize;        // a size request out of bounds
};

struct UiSubject {
    const PluginSubject& plugin;
    const LilvUI* ui = nullptr;
    const char* uri = "";
    UiAnswers answers;
    const UiRunSeen* run = nullptr;  // with --open-ui

    const LilvNode* node(VocabId id) const { return plugin.node(id); }
};

struct RunSubject {
    const PluginSubject& plugin;
    const RunObservations& seen;
};

// One error serd met in the plugin's Turtle; null for none.
struct TurtleErrorSubject {
    const TurtleIndex& turtle;
    const TurtleError* error = nullptr;
};

// One port of the plugin as its own Turtle describes it, with its index
// and symbol as lilv reads them.
struct DescribedPort {
    const TurtleStatement* port = nullptr;    // the plugin's lv2:port statement
    const TurtleStatement* index = nullptr;   // the port's lv2:index, or null
    const TurtleStatement* symbol = nullptr;  // its lv2:symbol, or null
    std::string name;                         // its lv2:symbol, or what names it without one
    // The index as lilv takes it (a 32-bit wrap of the number written, as
    // lilv reads it); none where lilv reads no integer.
    std::optional<uint32_t> number;
    bool symbol_valid = false;  // a symbol lilv takes: a text that is a C identifier
};

// The ports the plugin's own Turtle describes, in the order it writes them.
struct DescribedPorts {
    std::vector<DescribedPort> list;
    // No index lilv cannot hold: one that wraps to a negative number, or lies
    // far past the ports, makes lilv write outside the table it grows for
    // them, or grow it to gigabytes.
    bool loadable = true;
};

// Far past any plugin's ports: lilv grows its table of ports to the highest
// index it meets, so an index beyond both this and the ports described is
// never handed to it.
inline constexpr uint32_t MAX_LOADED_PORT_INDEX = 65535;

DescribedPorts read_described_ports(const TurtleIndex& turtle, std::string_view plugin_uri);
// Whether lilv loaded the ports as described: as many, and at each index
// the symbol written for it. Only for loadable ports.
bool loaded_as_described(const LilvPlugin* plugin, const DescribedPorts& ports);

// A fault in how the Turtle describes the ports that makes lilv load none of
// them or merge two; each is an entry of its own.
enum class PortFault {
    INDEX_NOT_FOUND,
    INDEX_NOT_INTEGER,
    SYMBOL_NOT_FOUND,
    SYMBOL_NOT_VALID,
    INDEX_OUT_OF_RANGE,
    INDEX_SHARED,
    INDEX_UNUSED,
    INDEX_PAST_LAST,
};
struct PortProblem {
    PortFault fault = PortFault::INDEX_NOT_FOUND;
    std::string detail;                   // the indices, symbols and ports it names
    const TurtleStatement* at = nullptr;  // the statement it is about
};
// Every fault: for each port in turn an index that is missing, no integer or
// out of range, and a symbol that is missing or not valid; then indices
// shared, the indices below the number of ports that no port has, and
// indices at or past it.
std::vector<PortProblem> port_problems(const DescribedPorts& ports);

struct PortProblemSubject {
    const PortProblem* problem = nullptr;
};

// The lilv side of the subjects, which asks nothing of plugin code.
PortFacts gather_port_facts(const World& world, const LilvPlugin* plugin);
PortSubject gather_port(const PluginSubject& plugin, const LilvPort* port);

}  // namespace vetter
