// The port table: how each port of the plugin is declared, and whether its
// default, minimum and maximum are numbers of the right kind in the right order.
#include "checks/port.h"

#include <lv2/core/lv2.h>
#include <lv2/event/event.h>
#include <lv2/morph/morph.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "report.h"

namespace vetter {

namespace {

// Ports of the plugin whose symbol equals that of another port. Ports are
// grouped by symbol text first, so that only ports sharing a text are
// compared as nodes.
std::unordered_set<const LilvPort*> find_shared_symbols(const LilvPlugin* plugin) {
    using Entry = std::pair<const LilvPort*, const LilvNode*>;
    std::unordered_map<std::string_view, std::vector<Entry>> by_text;
    const uint32_t n_ports = lilv_plugin_get_num_ports(plugin);
    for (uint32_t i = 0; i < n_ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (port == nullptr) continue;
        const LilvNode* symbol = lilv_port_get_symbol(plugin, port);
        const char* text = symbol != nullptr ? lilv_node_as_string(symbol) : nullptr;
        by_text[text != nullptr ? text : ""].emplace_back(port, symbol);
    }
    std::unordered_set<const LilvPort*> shared;
    for (const auto& [text, entries] : by_text) {
        if (entries.size() < 2) continue;
        for (const Entry& a : entries) {
            for (const Entry& b : entries) {
                if (a.first != b.first && lilv_node_equals(a.second, b.second)) {
                    shared.insert(a.first);
                    break;
                }
            }
        }
    }
    return shared;
}

// The prepared cache when it belongs to the plugin under test; otherwise one
// built on the spot into `local`.
const PortCache& port_cache(const RunState& st, std::optional<PortCache>& local) {
    if (st.port_cache != nullptr && st.port_cache->plugin == st.plugin) return *st.port_cache;
    return local.emplace(build_port_cache(st));
}

bool is_a(const RunState& st, VocabId port_class) { return lilv_port_is_a(st.plugin, st.port, st.node(port_class)); }

bool has_property(const RunState& st, VocabId property) {
    return lilv_port_has_property(st.plugin, st.port, st.node(property));
}

bool control_like(const RunState& st) { return is_a(st, LV2__ControlPort) || is_a(st, LV2__CVPort); }

NodePtr port_value(const RunState& st, VocabId property) {
    return NodePtr(lilv_port_get(st.plugin, st.port, st.node(property)));
}

bool empty(const LilvNodes* nodes) { return nodes == nullptr || lilv_nodes_size(nodes) == 0; }

// The first of a port's values that is not among the declared ones gives the
// finding, naming it when it is a URI. Nothing declared means nothing to judge.
const Finding* first_undeclared(RunState& st, const LilvNodes* declared, const LilvNodes* values,
                                const Finding& finding) {
    if (empty(declared) || empty(values)) return nullptr;
    LILV_FOREACH (nodes, it, values) {
        const LilvNode* value = lilv_nodes_get(values, it);
        if (lilv_nodes_contains(declared, value)) continue;
        set_detail(st, detail_from_node(value));
        return &finding;
    }
    return nullptr;
}

}  // namespace

PortCache build_port_cache(const RunState& st) {
    PortCache cache;
    cache.plugin = st.plugin;
    cache.port_classes.reset(lilv_world_find_nodes(st.world, nullptr, st.node(RDFS__subClassOf), st.node(LV2__Port)));
    cache.port_properties.reset(
        lilv_world_find_nodes(st.world, nullptr, st.node(RDF__type), st.node(LV2__PortProperty)));
    cache.shared_symbols = find_shared_symbols(st.plugin);
    cache.has_urid_map = lilv_plugin_has_feature(st.plugin, st.node(URID__map));
    return cache;
}

PortChecksScope::PortChecksScope(RunState& st) : st_(st), cache_(build_port_cache(st)) { st_.port_cache = &cache_; }

PortChecksScope::~PortChecksScope() { st_.port_cache = nullptr; }

PortChecksScope prepare_port_checks(RunState& st) { return PortChecksScope(st); }

bool names_unit(const RunState& st, const LilvNode* unit) {
    return lilv_node_is_uri(unit) || lilv_world_ask(st.world, unit, st.node(RDF__type), st.node(UNITS__Unit));
}

namespace {

constexpr Finding PORT_CLASS_INVALID = {LEVEL_FAIL, 0, "lv2:Port class <%s> not valid", LV2_CORE__Port,
                                        "This port class likely is not defined anywhere."};

constexpr const Finding* PORT_CLASS_FINDINGS[] = {&PORT_CLASS_INVALID};

// Only classes declared directly as subclasses of lv2:Port count.
const Finding* check_port_class(RunState& st) {
    std::optional<PortCache> local;
    return first_undeclared(st, port_cache(st, local).port_classes.get(), lilv_port_get_classes(st.plugin, st.port),
                            PORT_CLASS_INVALID);
}

constexpr Finding PORT_PROPERTY_INVALID = {LEVEL_FAIL, 0, "lv2:portProperty <%s> not valid", LV2_CORE__portProperty,
                                           "This property likely is not defined anywhere."};

constexpr const Finding* PORT_PROPERTIES_FINDINGS[] = {&PORT_PROPERTY_INVALID};

const Finding* check_port_properties(RunState& st) {
    std::optional<PortCache> local;
    const NodesPtr properties(lilv_port_get_properties(st.plugin, st.port));
    return first_undeclared(st, port_cache(st, local).port_properties.get(), properties.get(), PORT_PROPERTY_INVALID);
}

constexpr Finding NUMBER_NOT_FOUND = {LEVEL_WARN, 0, "number not found for <%s>", LV2_CORE__Port, nullptr};
constexpr Finding NUMBER_NOT_BOOL = {LEVEL_NOTE, 0, "number not a bool <%s>", LV2_CORE__Port, nullptr};
constexpr Finding NUMBER_NO_BOOLEAN_VALUE = {LEVEL_WARN, 0, "number has no boolean value <%s>", LV2_CORE__Port,
                                             nullptr};
constexpr Finding NUMBER_NOT_INTEGER = {LEVEL_NOTE, 0, "number not an integer for <%s>", LV2_CORE__Port, nullptr};
constexpr Finding NUMBER_NOT_FLOAT = {LEVEL_NOTE, 0, "number not a float for <%s>", LV2_CORE__Port, nullptr};
constexpr Finding NUMBER_NO_WHOLE_VALUE = {LEVEL_WARN, 0, "number has no whole value <%s>", LV2_CORE__Port, nullptr};

}  // namespace

// Rounding to nearest leaves a whole number as it is; NaN equals nothing.
bool has_whole_value(float x) { return x == std::nearbyint(x); }

const Finding* literal_kind(const LilvNode* value, bool integer, bool toggled) {
    if (integer) {
        if (lilv_node_is_int(value)) return nullptr;
        if (lilv_node_is_float(value) && !has_whole_value(lilv_node_as_float(value))) return &NUMBER_NO_WHOLE_VALUE;
        return &NUMBER_NOT_INTEGER;
    }
    if (toggled) {
        if (lilv_node_is_int(value)) {
            const int i = lilv_node_as_int(value);
            return i == 0 || i == 1 ? &NUMBER_NOT_BOOL : &NUMBER_NO_BOOLEAN_VALUE;
        }
        if (lilv_node_is_float(value)) {
            const float x = lilv_node_as_float(value);
            return x == 0.0F || x == 1.0F ? &NUMBER_NOT_BOOL : &NUMBER_NO_BOOLEAN_VALUE;
        }
        return nullptr;
    }
    return lilv_node_is_float(value) ? nullptr : &NUMBER_NOT_FLOAT;
}

namespace {

void store_number(RangeValue& field, const LilvNode* value) {
    if (lilv_node_is_int(value)) {
        field.f32 = static_cast<float>(lilv_node_as_int(value));
    } else if (lilv_node_is_float(value)) {
        field.f32 = lilv_node_as_float(value);
    } else if (lilv_node_is_bool(value)) {
        field.f32 = lilv_node_as_bool(value) ? 1.0F : 0.0F;
    }
}

// One of the three values "Port Range" compares. The field is reset before
// anything else, so that it always belongs to the current port.
struct PortNumber {
    RangeValue RunState::*field;
    float reset;
    VocabId property;
    bool for_toggled;  // toggled ports are tested too, as booleans
};

const Finding* read_port_number(RunState& st, const PortNumber& number) {
    RangeValue& field = st.*number.field;
    field.f32 = number.reset;
    const bool integer = has_property(st, LV2__integer);
    const bool toggled = has_property(st, LV2__toggled);
    if (!control_like(st) || !is_a(st, LV2__InputPort)) return nullptr;
    if (toggled && !number.for_toggled) return nullptr;

    const NodePtr value = port_value(st, number.property);
    const Finding* finding = &NUMBER_NOT_FOUND;
    if (value) {
        store_number(field, value.get());
        finding = literal_kind(value.get(), integer, toggled && number.for_toggled);
    }
    if (finding != nullptr) set_detail(st, std::string(vocab_uris[number.property]));
    return finding;
}

constexpr const Finding* PORT_DEFAULT_FINDINGS[] = {&NUMBER_NOT_FOUND,   &NUMBER_NOT_BOOL,  &NUMBER_NO_BOOLEAN_VALUE,
                                                    &NUMBER_NOT_INTEGER, &NUMBER_NOT_FLOAT, &NUMBER_NO_WHOLE_VALUE};

const Finding* check_port_default(RunState& st) {
    return read_port_number(st, {&RunState::dflt, 0.0F, LV2__default, true});
}

constexpr const Finding* PORT_MINIMUM_FINDINGS[] = {&NUMBER_NOT_FOUND, &NUMBER_NOT_INTEGER, &NUMBER_NOT_FLOAT,
                                                    &NUMBER_NO_WHOLE_VALUE};

const Finding* check_port_minimum(RunState& st) {
    return read_port_number(st, {&RunState::min, 0.0F, LV2__minimum, false});
}

constexpr const Finding* PORT_MAXIMUM_FINDINGS[] = {&NUMBER_NOT_FOUND, &NUMBER_NOT_INTEGER, &NUMBER_NOT_FLOAT,
                                                    &NUMBER_NO_WHOLE_VALUE};

const Finding* check_port_maximum(RunState& st) {
    return read_port_number(st, {&RunState::max, 1.0F, LV2__maximum, false});
}

constexpr Finding RANGE_INVALID = {LEVEL_FAIL, 0, "range invalid (min <= default <= max)", LV2_CORE__Port, nullptr};

constexpr const Finding* PORT_RANGE_FINDINGS[] = {&RANGE_INVALID};

// Bounds of lv2:sampleRate ports are fractions of the rate; they are judged
// at 44100 Hz. The default is compared as it is written.
const Finding* check_port_range(RunState& st) {
    if (!control_like(st)) return nullptr;
    float lo = st.min.f32;
    float hi = st.max.f32;
    if (has_property(st, LV2__sampleRate)) {
        lo *= 44100.0F;
        hi *= 44100.0F;
    }
    const float dflt = st.dflt.f32;
    if (dflt >= lo && dflt <= hi) return nullptr;
    return &RANGE_INVALID;
}

constexpr Finding EVENT_PORT_DEPRECATED = {LEVEL_FAIL, 0, "lv2:EventPort is deprecated, use atom:AtomPort instead",
                                           LV2_EVENT__EventPort, nullptr};

constexpr const Finding* PORT_EVENT_PORT_FINDINGS[] = {&EVENT_PORT_DEPRECATED};

const Finding* check_port_event_port(RunState& st) {
    return is_a(st, EV__EventPort) ? &EVENT_PORT_DEPRECATED : nullptr;
}

constexpr Finding ATOM_PORT_WITHOUT_MAP = {LEVEL_FAIL, 0, "atom:AtomPort requires urid:map feature", LV2_URID__map,
                                           nullptr};

constexpr const Finding* PORT_ATOM_PORT_FINDINGS[] = {&ATOM_PORT_WITHOUT_MAP};

const Finding* check_port_atom_port(RunState& st) {
    if (!is_a(st, ATOM__AtomPort)) return nullptr;
    std::optional<PortCache> local;
    return port_cache(st, local).has_urid_map ? nullptr : &ATOM_PORT_WITHOUT_MAP;
}

constexpr Finding MORPH_PORT_NOT_FOUND = {LEVEL_FAIL, 0, "morph port not found", LV2_MORPH__MorphPort, nullptr};
constexpr Finding MORPH_TYPES_NOT_FOUND = {LEVEL_FAIL, 0, "supported types for morph port not found",
                                           LV2_MORPH__supportsType, nullptr};
constexpr Finding MORPH_TOO_FEW_TYPES = {LEVEL_FAIL, 0, "not enough supported types found", LV2_MORPH__supportsType,
                                         nullptr};
constexpr Finding MORPH_NO_DEFAULT_TYPE = {LEVEL_FAIL, 0, "default port type not found", LV2_MORPH__MorphPort, nullptr};

constexpr const Finding* PORT_MORPH_PORT_FINDINGS[] = {&MORPH_PORT_NOT_FOUND, &MORPH_TYPES_NOT_FOUND,
                                                       &MORPH_TOO_FEW_TYPES, &MORPH_NO_DEFAULT_TYPE};

// A morph port names at least two types it can become and is one of them
// until it is morphed.
const Finding* check_port_morph_port(RunState& st) {
    const NodesPtr types(lilv_port_get_value(st.plugin, st.port, st.node(MORPH__supportsType)));
    const unsigned n_types = types ? lilv_nodes_size(types.get()) : 0;
    const bool morph = is_a(st, MORPH__MorphPort) || is_a(st, MORPH__AutoMorphPort);
    if (!morph) return n_types > 0 ? &MORPH_PORT_NOT_FOUND : nullptr;
    if (n_types == 0) return &MORPH_TYPES_NOT_FOUND;
    if (n_types == 1) return &MORPH_TOO_FEW_TYPES;
    for (const VocabId type : {LV2__ControlPort, LV2__AudioPort, LV2__CVPort, ATOM__AtomPort, EV__EventPort}) {
        if (is_a(st, type)) return nullptr;
    }
    return &MORPH_NO_DEFAULT_TYPE;
}

// A documenting value of a port: a note when it is missing, a failure when
// it is of the wrong kind.
const Finding* port_value_of_kind(const RunState& st, VocabId property, bool (*is_kind)(const LilvNode*),
                                  const Finding& missing, const Finding& wrong_kind) {
    const NodePtr value = port_value(st, property);
    if (!value) return &missing;
    return is_kind(value.get()) ? nullptr : &wrong_kind;
}

constexpr Finding COMMENT_NOT_FOUND = {LEVEL_NOTE, 0, "rdfs:comment not found", NS_RDFS "comment",
                                       "Adding a description helps the user to better undetstand this port."};
constexpr Finding COMMENT_NOT_STRING = {LEVEL_FAIL, 0, "rdfs:comment not a string", NS_RDFS "comment", nullptr};

constexpr const Finding* PORT_COMMENT_FINDINGS[] = {&COMMENT_NOT_FOUND, &COMMENT_NOT_STRING};

const Finding* check_port_comment(RunState& st) {
    return port_value_of_kind(st, RDFS__comment, lilv_node_is_string, COMMENT_NOT_FOUND, COMMENT_NOT_STRING);
}

constexpr Finding GROUP_NOT_FOUND = {LEVEL_NOTE, 0, "pg:group not found", LV2_PORT_GROUPS__group,
                                     "Subsumming ports into groups helps to draw more comprehensible generic UIs."};
constexpr Finding GROUP_NOT_URI = {LEVEL_FAIL, 0, "pg:group not a URI", LV2_PORT_GROUPS__group, nullptr};

constexpr const Finding* PORT_GROUP_FINDINGS[] = {&GROUP_NOT_FOUND, &GROUP_NOT_URI};

const Finding* check_port_group(RunState& st) {
    return port_value_of_kind(st, PG__group, lilv_node_is_uri, GROUP_NOT_FOUND, GROUP_NOT_URI);
}

constexpr Finding UNIT_NOT_FOUND = {LEVEL_NOTE, 0, "units:unit not found", LV2_UNITS__unit,
                                    "Adding units to controls helps the user to put things in perspective."};
constexpr Finding UNIT_NOT_URI_OR_OBJECT = {LEVEL_FAIL, 0, "units_unit not a URI or object", LV2_UNITS__unit, nullptr};

constexpr const Finding* PORT_UNITS_FINDINGS[] = {&UNIT_NOT_FOUND, &UNIT_NOT_URI_OR_OBJECT};

const Finding* check_port_units(RunState& st) {
    if (!control_like(st)) return nullptr;
    const NodePtr unit = port_value(st, UNITS__unit);
    if (!unit) return &UNIT_NOT_FOUND;
    return names_unit(st, unit.get()) ? nullptr : &UNIT_NOT_URI_OR_OBJECT;
}

constexpr Finding SYMBOL_NOT_UNIQUE = {LEVEL_FAIL, 0, "lv2:symbol not unique", LV2_CORE__symbol,
                                       "Port symbols MUST be unique."};

constexpr const Finding* PORT_SYMBOL_FINDINGS[] = {&SYMBOL_NOT_UNIQUE};

// Both ports of a clashing pair get the finding, each in its own run.
const Finding* check_port_symbol(RunState& st) {
    std::optional<PortCache> local;
    return port_cache(st, local).shared_symbols.contains(st.port) ? &SYMBOL_NOT_UNIQUE : nullptr;
}

constexpr Finding SCALE_POINT_VALUES_NOT_UNIQUE = {LEVEL_FAIL, 0, "lv2:scalePoint has not unique values",
                                                   LV2_CORE__scalePoint, "Scale point values SHOULD be unique."};
constexpr Finding SCALE_POINT_LABELS_NOT_UNIQUE = {LEVEL_WARN, 0, "lv2:scalePoint has not unique labels",
                                                   LV2_CORE__scalePoint, "Scale point labels SHOULD be unique."};

constexpr const Finding* PORT_SCALE_POINTS_FINDINGS[] = {&SCALE_POINT_VALUES_NOT_UNIQUE,
                                                         &SCALE_POINT_LABELS_NOT_UNIQUE};

// The first equal pair met decides, values before labels within each pair.
const Finding* check_port_scale_points(RunState& st) {
    const ScalePointsPtr points(lilv_port_get_scale_points(st.plugin, st.port));
    if (!points) return nullptr;
    LILV_FOREACH (scale_points, i, points.get()) {
        const LilvScalePoint* a = lilv_scale_points_get(points.get(), i);
        LILV_FOREACH (scale_points, j, points.get()) {
            const LilvScalePoint* b = lilv_scale_points_get(points.get(), j);
            if (a == b) continue;
            if (lilv_node_equals(lilv_scale_point_get_value(a), lilv_scale_point_get_value(b))) {
                return &SCALE_POINT_VALUES_NOT_UNIQUE;
            }
            if (lilv_node_equals(lilv_scale_point_get_label(a), lilv_scale_point_get_label(b))) {
                return &SCALE_POINT_LABELS_NOT_UNIQUE;
            }
        }
    }
    return nullptr;
}

}  // namespace

const std::array<TestItem, 14> port_tests = {{
    {"Port Class", check_port_class, PORT_CLASS_FINDINGS},
    {"Port Properties", check_port_properties, PORT_PROPERTIES_FINDINGS},
    {"Port Default", check_port_default, PORT_DEFAULT_FINDINGS},
    {"Port Minimum", check_port_minimum, PORT_MINIMUM_FINDINGS},
    {"Port Maximum", check_port_maximum, PORT_MAXIMUM_FINDINGS},
    {"Port Range", check_port_range, PORT_RANGE_FINDINGS},
    {"Port Event Port", check_port_event_port, PORT_EVENT_PORT_FINDINGS},
    {"Port Atom Port", check_port_atom_port, PORT_ATOM_PORT_FINDINGS},
    {"Port Morph Port", check_port_morph_port, PORT_MORPH_PORT_FINDINGS},
    {"Port Comment", check_port_comment, PORT_COMMENT_FINDINGS},
    {"Port Group", check_port_group, PORT_GROUP_FINDINGS},
    {"Port Units", check_port_units, PORT_UNITS_FINDINGS},
    {"Port Symbol", check_port_symbol, PORT_SYMBOL_FINDINGS},
    {"Port Scale Points", check_port_scale_points, PORT_SCALE_POINTS_FINDINGS},
}};

}  // namespace vetter
