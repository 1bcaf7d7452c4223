#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/resize-port/resize-port.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "code_place.h"
#include "host.h"
#include "host_functions.h"
#include "lilv_ptr.h"
#include "rt_watch.h"
#include "run_plan.h"
#include "run_stimulus.h"

namespace vetter {

// Running the plugin (--run). Fresh instances, made with the features and options the instance under
// test got, run over buffers with guard samples on both sides. The runner
// owns everything it hands a plugin, so it is made once per plugin and never
// moved.

const RtWatch* rt_watch = nullptr;  // installed by rt_watch.cpp in the vetter binary

namespace {

static_assert(MAX_RUN_LENGTH == HOST_BLOCK_LENGTH);
constexpr double COST_RATE = 48000.0;        // run() is timed at this rate, in the longest blocks
constexpr double STIMULUS_RATE = 48000.0;    // notes, extremes and automation run at this rate
constexpr uint32_t GUARD = 16;               // guard samples on each side; keeps the block 16-byte aligned
constexpr uint32_t OTHER_PORT_BYTES = 8192;  // zeroed memory for ports of other classes
constexpr uint32_t STATE_FLAGS = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
constexpr uint32_t REPLAY_BLOCKS = 8;  // in each pass of the replays
// The second instance's own signal on two threads starts from the seed
// under this name.
constexpr const char* OTHER_SIGNAL = "replays, second signal";
// What fresh allocations hold in a child that runs plugins, and while the
// second instance of the replays is made and called: memory that a plugin
// reads before it writes it then differs between the two instances, and is
// the same in every run.
constexpr int FILL_BYTE = 0xa5;
constexpr int SECOND_FILL_BYTE = 0x3c;
// A plugin that takes a control or atom port for an audio buffer writes a
// whole block into it: control buffers have room for the longest block, so
// that the write is reported rather than corrupting the heap, and a
// sequence holds that much anyway.
static_assert(HOST_SEQUENCE_SIZE / sizeof(float) >= MAX_RUN_LENGTH);

bool rt_pause() { return rt_watch != nullptr && rt_watch->pause(); }
void rt_resume(bool paused) {
    if (paused) rt_watch->resume();
}

struct RunPort {
    uint32_t index = 0;
    const char* symbol = "";
    RunPortKind kind = RunPortKind::OTHER;
    bool output = false;
    float value = 0.0F;         // control inputs
    uint32_t size = 0;          // floats the port takes
    uint32_t spare = 0;         // control ports: floats after the value, before the guard
    int partner = -1;           // in place: the audio input whose buffer this audio output shares
    bool paired = false;        // an audio input that an output shares in place
    std::vector<float> buffer;  // guard, size floats, spare floats, guard
    std::vector<float> sent;    // inputs: the block before run()
    ControlRange range;         // control inputs: the values they may take
    bool midi = false;          // atom inputs: takes midi:MidiEvent
    bool transport = false;     // atom inputs: takes time:Position
    EventList events;           // atom inputs: what the next block sends
    float* block() { return buffer.data() + GUARD; }
};

// A writable parameter that the host sets with patch:Set.
struct RunParameter {
    LV2_URID urid = 0;
    LV2_URID type = 0;  // its range: atom:Float, atom:Double, atom:Int, atom:Long or atom:Bool
    float sent = 0.0F;  // the value last set, or at rest
};

struct ReplayBlock;  // the events of a block of the replays

struct Runner {
    Runner(PluginHost& plugin_host, const RunPlan& run_plan) : host(plugin_host), plan(run_plan) {}
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    PluginHost& host;
    const RunPlan& plan;
    LilvInstance* instance = nullptr;  // the one the worker serves
    float rate = 0.0F;                 // the sample-rate option's value
    std::array<LV2_Options_Option, PluginHost::MAX_OPTIONS> options{};
    LV2_Worker_Schedule schedule{};
    LV2_Log_Log log{};
    LV2_Feature options_feature{LV2_OPTIONS__options, nullptr};
    LV2_Feature schedule_feature{LV2_WORKER__schedule, nullptr};
    LV2_Feature log_feature{LV2_LOG__log, nullptr};
    std::array<const LV2_Feature*, PluginHost::MAX_FEATURES + 1> features{};
    LV2_State_Map_Path map_path{};
    LV2_Feature map_path_feature{LV2_STATE__mapPath, nullptr};
    std::array<const LV2_Feature*, 4> state_features{};  // for save and restore
    std::vector<RunPort> ports;
    std::vector<double> rates;
    std::vector<uint32_t> lengths;      // what the plan asks for, less what the plugin rules out; ascending
    uint32_t seed = DEFAULT_SEED;       // the seed in force
    const char* phase = PHASE_NOISE;    // the phase being played
    const RunPhase* playing = nullptr;  // the phases to play: null for all, as in the plan
    bool has_pairs = false;
    // What notes, extremes and automation move: the control inputs, then the
    // parameters, and the atom input that takes the parameters' messages.
    std::vector<StimulusControl> controls;
    std::vector<std::size_t> control_ports;
    std::vector<RunParameter> parameters;
    int patch_port = -1;
    double stimulus_rate = STIMULUS_RATE;  // where they run: 48000 Hz, or the first rate when it is not played
    std::string setting;                   // in those phases: the phase and the values in force
    uint32_t noise = 1;                    // the generator's state; each phase starts it from the seed
    bool active = false;  // the instance of the replays: activate() returned, deactivate() not called since
    const std::vector<ReplayBlock>* score = nullptr;  // the replays' events, block by block
    double cost_ns = 0.0;
    uint64_t cost_samples = 0;
    CodePlaces places;                  // where run()'s calls came from
    const void* plugin_base = nullptr;  // where the plugin's library is loaded
    bool rt_named = false;              // the first call of the run was named
    RunPlace at;                        // where the runs are, for the names of steps
    std::array<char, 320> step_name{};  // the name of the step being called

    bool plays(std::string_view name) const { return playing == nullptr || name == playing->name; }
};

// Shown what runs only to bring an instance to where a whole run brings it.
class Unseen final : public RunObserver {
public:
    void instantiation_failed(double, uint32_t) override {}
    void block(const RunBlock&) override {}
    void state_round_trip(const StateRoundTrip&) override {}
    void replays(const RunReplays&) override {}
};

// ---- Host functions of the runtime instances. Work runs at once, like the
// host's, but on the runtime instance, and is not counted as run()'s own
// calls: a real host runs it on another thread. Nor is the host's log.

LV2_Worker_Status run_respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) noexcept {
    const auto& r = *static_cast<const Runner*>(handle);
    const LV2_Worker_Interface* work = r.host.interfaces().worker;
    if (work == nullptr || work->work_response == nullptr || r.instance == nullptr) return LV2_WORKER_ERR_UNKNOWN;
    return work->work_response(lilv_instance_get_handle(r.instance), size, data);
}

LV2_Worker_Status run_schedule_work(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) noexcept {
    auto& r = *static_cast<Runner*>(handle);
    const LV2_Worker_Interface* work = r.host.interfaces().worker;
    if (work == nullptr || r.instance == nullptr) return LV2_WORKER_SUCCESS;
    const LV2_Handle instance = lilv_instance_get_handle(r.instance);
    uint32_t status = LV2_WORKER_SUCCESS;
    if (work->work != nullptr) {
        const bool paused = rt_pause();
        status = work->work(instance, run_respond, &r, size, data);
        rt_resume(paused);
    }
    if (work->end_run != nullptr) status |= work->end_run(instance);
    return static_cast<LV2_Worker_Status>(status);
}

int run_log_vprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) noexcept {
    const bool paused = rt_pause();
    const int result = host_log_vprintf(handle, type, format, args);
    rt_resume(paused);
    return result;
}

int run_log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

int run_log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int result = run_log_vprintf(handle, type, format, args);
    va_end(args);
    return result;
}

LV2_State_Status store_property(LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                                uint32_t flags) noexcept {
    auto& props = *static_cast<std::vector<StateProperty>*>(handle);
    if (value == nullptr && size != 0) return LV2_STATE_ERR_UNKNOWN;
    try {
        const auto* bytes = static_cast<const unsigned char*>(value);
        props.push_back({key, type, flags, std::vector<unsigned char>(bytes, bytes + size)});
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
    return LV2_STATE_SUCCESS;
}

// Paths in the state stay as they are, so saving a restored state gives the
// same values.
char* same_path(LV2_State_Map_Path_Handle, const char* path) noexcept {
    return path != nullptr ? strdup(path) : nullptr;
}

const void* retrieve_property(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                              uint32_t* flags) noexcept {
    static const unsigned char empty = 0;
    const auto& props = *static_cast<const std::vector<StateProperty>*>(handle);
    for (const StateProperty& p : props) {
        if (p.key != key) continue;
        if (size != nullptr) *size = p.value.size();
        if (type != nullptr) *type = p.type;
        if (flags != nullptr) *flags = p.flags;
        return p.value.empty() ? &empty : p.value.data();
    }
    return nullptr;
}

// ---- What the runner is made of, gathered once per plugin.

// The features the instance under test got, with the options, the worker
// and the log of the runner in place of the host's.
void build_features(Runner& r) {
    r.options = r.host.options();
    for (LV2_Options_Option& o : r.options) {
        if (o.key == PARAM__sampleRate) o.value = &r.rate;
    }
    r.options_feature.data = r.options.data();
    r.schedule = {&r, run_schedule_work};
    r.schedule_feature.data = &r.schedule;
    r.log = {&r, run_log_printf, run_log_vprintf};
    r.log_feature.data = &r.log;
    std::size_t n = 0;
    for (const LV2_Feature* const* f = r.host.selected_features(); *f != nullptr; ++f) {
        const char* uri = (*f)->URI;
        if (std::strcmp(uri, LV2_OPTIONS__options) == 0)
            r.features[n++] = &r.options_feature;
        else if (std::strcmp(uri, LV2_WORKER__schedule) == 0)
            r.features[n++] = &r.schedule_feature;
        else if (std::strcmp(uri, LV2_LOG__log) == 0)
            r.features[n++] = &r.log_feature;
        else
            r.features[n++] = *f;
    }
    r.features[n] = nullptr;
    r.map_path = {&r, same_path, same_path};
    r.map_path_feature.data = &r.map_path;
    r.state_features = {&r.map_path_feature, r.host.feature(STATE__makePath), r.host.feature(STATE__freePath), nullptr};
}

bool option_offered(const PluginHost& host, VocabId key) {
    for (const LV2_Options_Option& o : host.options()) {
        if (o.key == key) return true;
    }
    return false;
}

// The lengths asked for, less what the plugin rules out: a fixed length gets
// the longest alone, a power of two drops the others, bounds (the minimum the
// host announced) drop what is shorter. When nothing is left, the longest,
// which every plugin takes.
std::vector<uint32_t> block_lengths(const PluginHost& host, std::span<const uint32_t> asked) {
    const LilvPlugin* plugin = host.plugin();
    const World& world = host.world();
    const bool fixed = lilv_plugin_has_feature(plugin, world.node(BUFSZ__fixedBlockLength));
    const bool power_of_2 = lilv_plugin_has_feature(plugin, world.node(BUFSZ__powerOf2BlockLength));
    const bool bounded = lilv_plugin_has_feature(plugin, world.node(BUFSZ__boundedBlockLength)) ||
                         option_offered(host, BUFSZ__minBlockLength);
    const auto longest = static_cast<uint32_t>(HOST_BLOCK_LENGTH);
    if (fixed) return {longest};
    std::vector<uint32_t> lengths;
    for (const uint32_t n : asked) {
        if (n > longest || (bounded && n < longest) || (power_of_2 && (n & (n - 1)) != 0)) continue;
        lengths.push_back(n);
    }
    if (lengths.empty()) lengths.push_back(longest);
    return lengths;
}

RunPortKind port_kind(const PluginHost& host, const LilvPort* port) {
    const LilvPlugin* plugin = host.plugin();
    const World& world = host.world();
    if (lilv_port_is_a(plugin, port, world.node(LV2__AudioPort))) return RunPortKind::AUDIO;
    if (lilv_port_is_a(plugin, port, world.node(LV2__CVPort))) return RunPortKind::CV;
    if (lilv_port_is_a(plugin, port, world.node(LV2__ControlPort))) return RunPortKind::CONTROL;
    if (lilv_port_is_a(plugin, port, world.node(ATOM__AtomPort))) return RunPortKind::ATOM;
    return RunPortKind::OTHER;
}

// The default, else the value nearest to 0 within the range.
float control_value(float min, float max, float dflt) {
    if (!std::isnan(dflt)) return dflt;
    float v = 0.0F;
    if (!std::isnan(min) && v < min) v = min;
    if (!std::isnan(max) && v > max) v = max;
    return v;
}

// Sequences hold what rsz:minimumSize asks for, or the sequence size.
uint32_t atom_capacity(const PluginHost& host, const LilvPort* port) {
    auto bytes = static_cast<uint32_t>(HOST_SEQUENCE_SIZE);
    const NodePtr minimum{lilv_port_get(host.plugin(), port, host.world().node(RSZ__minimumSize))};
    if (minimum && lilv_node_is_int(minimum.get())) {
        const int asked = lilv_node_as_int(minimum.get());
        if (asked > 0 && static_cast<uint32_t>(asked) > bytes) bytes = static_cast<uint32_t>(asked);
    }
    return bytes;
}

uint32_t floats_for(uint32_t bytes) { return (bytes + sizeof(float) - 1) / sizeof(float); }

// The ports, and their buffers: control ports with room for the longest
// block after their value.
void gather_ports(Runner& r) {
    const PluginHost& host = r.host;
    const LilvPlugin* plugin = host.plugin();
    const uint32_t n_ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> mins(n_ports), maxs(n_ports), defs(n_ports);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
    for (uint32_t i = 0; i < n_ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (port == nullptr) continue;
        RunPort p;
        p.index = i;
        p.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        p.kind = port_kind(host, port);
        p.output = lilv_port_is_a(plugin, port, host.world().node(LV2__OutputPort));
        p.value = control_value(mins[i], maxs[i], defs[i]);
        switch (p.kind) {
        case RunPortKind::AUDIO:
        case RunPortKind::CV: p.size = static_cast<uint32_t>(HOST_BLOCK_LENGTH); break;
        case RunPortKind::CONTROL:
            p.size = 1;
            p.spare = r.lengths.back() - 1;
            break;
        case RunPortKind::ATOM: p.size = floats_for(atom_capacity(host, port)); break;
        case RunPortKind::OTHER: p.size = floats_for(OTHER_PORT_BYTES); break;
        }
        p.buffer.resize(GUARD + p.size + p.spare + GUARD);
        r.ports.push_back(std::move(p));
    }
}

// ---- What notes, extremes and automation move and send.

float node_float(const LilvNode* node) {
    return node != nullptr && (lilv_node_is_float(node) || lilv_node_is_int(node)) ? lilv_node_as_float(node) : NAN;
}

// A control input's values: its bounds (per sample rate when it says so:
// lv2:sampleRate scales the bounds, never the default) and the values of its
// kind.
ControlRange port_range(const PluginHost& host, const LilvPort* port, float min, float max, float dflt, double rate) {
    const LilvPlugin* plugin = host.plugin();
    const World& world = host.world();
    ControlRange range;
    const bool per_rate = lilv_port_has_property(plugin, port, world.node(LV2__sampleRate));
    const auto scale = static_cast<float>(per_rate ? rate : 1.0);
    range.min = min * scale;
    range.max = max * scale;
    range.dflt = control_value(range.min, range.max, dflt);
    if (lilv_port_has_property(plugin, port, world.node(LV2__toggled))) {
        range.kind = ControlKind::TOGGLED;
    } else if (lilv_port_has_property(plugin, port, world.node(LV2__enumeration))) {
        range.kind = ControlKind::ENUMERATION;
        const ScalePointsPtr points{lilv_port_get_scale_points(plugin, port)};
        LILV_FOREACH (scale_points, i, points.get()) {
            const float v = node_float(lilv_scale_point_get_value(lilv_scale_points_get(points.get(), i)));
            if (std::isnan(v) || v < range.min || v > range.max) continue;
            range.points.push_back(v);
        }
        std::sort(range.points.begin(), range.points.end());
        range.points.erase(std::unique(range.points.begin(), range.points.end()), range.points.end());
    } else if (lilv_port_has_property(plugin, port, world.node(LV2__integer))) {
        range.kind = ControlKind::INTEGER;
    } else if (lilv_port_has_property(plugin, port, world.node(PPROPS__logarithmic))) {
        range.kind = ControlKind::LOGARITHMIC;
    }
    return range;
}

// The range of a writable parameter the host can set: a number or a boolean.
std::optional<RunParameter> parameter_of(const World& world, const LilvNode* param, ControlRange& range) {
    LilvWorld* lilv = world.get();
    const NodePtr type{lilv_world_get(lilv, param, world.node(RDFS__range), nullptr)};
    if (!type || !lilv_node_is_uri(param)) return std::nullopt;
    RunParameter p;
    for (const VocabId id : {ATOM__Float, ATOM__Double, ATOM__Int, ATOM__Long, ATOM__Bool}) {
        if (lilv_node_equals(type.get(), world.node(id))) p.type = id;
    }
    if (p.type == 0) return std::nullopt;
    p.urid = world.map_uri(lilv_node_as_uri(param));
    const NodePtr min{lilv_world_get(lilv, param, world.node(LV2__minimum), nullptr)};
    const NodePtr max{lilv_world_get(lilv, param, world.node(LV2__maximum), nullptr)};
    const NodePtr dflt{lilv_world_get(lilv, param, world.node(LV2__default), nullptr)};
    range.kind = p.type == ATOM__Bool                          ? ControlKind::TOGGLED
                 : p.type == ATOM__Int || p.type == ATOM__Long ? ControlKind::INTEGER
                                                               : ControlKind::PLAIN;
    range.min = node_float(min.get());
    range.max = node_float(max.get());
    range.dflt = control_value(range.min, range.max, node_float(dflt.get()));
    p.sent = range.dflt;
    return p;
}

// The control inputs and writable parameters, the atom inputs that take
// notes and the transport, and the one that takes patch messages: the
// first that says it supports them, else the one designated lv2:control,
// else the first atom input.
void gather_stimulus(Runner& r, double rate) {
    const PluginHost& host = r.host;
    const LilvPlugin* plugin = host.plugin();
    const World& world = host.world();
    const uint32_t n_ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> mins(n_ports), maxs(n_ports), defs(n_ports);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
    int designated = -1;
    int first_atom = -1;
    for (std::size_t k = 0; k < r.ports.size(); ++k) {
        RunPort& p = r.ports[k];
        if (p.output) continue;
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p.index);
        if (p.kind == RunPortKind::CONTROL) {
            p.range = port_range(host, port, mins[p.index], maxs[p.index], defs[p.index], rate);
            r.controls.push_back({p.symbol, p.range});
            r.control_ports.push_back(k);
        }
        if (p.kind != RunPortKind::ATOM) continue;
        const auto index = static_cast<int>(k);
        p.midi = lilv_port_supports_event(plugin, port, world.node(MIDI__MidiEvent));
        p.transport = lilv_port_supports_event(plugin, port, world.node(TIME__Position));
        if (r.patch_port < 0 && lilv_port_supports_event(plugin, port, world.node(PATCH__Message)))
            r.patch_port = index;
        const NodePtr designation{lilv_port_get(plugin, port, world.node(LV2__designation))};
        if (designated < 0 && designation && lilv_node_equals(designation.get(), world.node(LV2__control)))
            designated = index;
        if (first_atom < 0) first_atom = index;
    }
    if (r.patch_port < 0) r.patch_port = designated >= 0 ? designated : first_atom;
    if (r.patch_port < 0) return;
    const NodesPtr writables{lilv_plugin_get_value(plugin, world.node(PATCH__writable))};
    LILV_FOREACH (nodes, i, writables.get()) {
        const LilvNode* param = lilv_nodes_get(writables.get(), i);
        ControlRange range;
        std::optional<RunParameter> p = parameter_of(world, param, range);
        if (!p) continue;
        r.parameters.push_back(*p);
        r.controls.push_back({lilv_node_as_uri(param), range});
    }
}

// The k-th audio output shares the k-th audio input's buffer in place.
void pair_in_place(Runner& r) {
    if (lilv_plugin_has_feature(r.host.plugin(), r.host.world().node(LV2__inPlaceBroken))) return;
    std::vector<int> inputs;
    for (std::size_t i = 0; i < r.ports.size(); ++i) {
        if (r.ports[i].kind == RunPortKind::AUDIO && !r.ports[i].output) inputs.push_back(static_cast<int>(i));
    }
    std::size_t k = 0;
    for (RunPort& p : r.ports) {
        if (p.kind != RunPortKind::AUDIO || !p.output || k == inputs.size()) continue;
        p.partner = inputs[k++];
        r.ports[static_cast<std::size_t>(p.partner)].paired = true;
        r.has_pairs = true;
    }
}

// ---- One run() call.

// Where the generator starts for one phase at one rate and length: the same
// whatever else the run plays, so that a run narrowed to one phase, rate and
// length feeds the plugin what a whole run fed it there.
uint32_t noise_start(const Runner& r, uint32_t length, std::string_view phase) {
    uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over seed, rate, length and phase
    const auto mix = [&h](uint64_t byte) { h = (h ^ byte) * 0x100000001b3ULL; };
    const auto mix_word = [&](uint64_t word) {
        for (int shift = 0; shift < 64; shift += 8) mix((word >> shift) & 0xffU);
    };
    mix_word(r.seed);
    mix_word(static_cast<uint64_t>(r.rate));
    mix_word(length);
    for (const char c : phase) mix(static_cast<unsigned char>(c));
    const auto state = static_cast<uint32_t>(h ^ (h >> 32));
    return state != 0 ? state : 1;  // xorshift stays at 0
}

float noise_sample(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<float>(s >> 8) * (1.0F / 16777216.0F) - 0.5F;
}

// The floats of a port's block that the call concerns.
uint32_t used_floats(const RunPort& p, uint32_t n) {
    switch (p.kind) {
    case RunPortKind::AUDIO:
    case RunPortKind::CV: return n;
    case RunPortKind::CONTROL: return 1;
    default: return p.size;
    }
}

void fill_atom(RunPort& p) {
    float* block = p.block();
    std::fill_n(block, p.size, 0.0F);
    if (p.output) {
        // An output sequence starts as a chunk of the whole capacity.
        const LV2_Atom chunk{static_cast<uint32_t>(p.size * sizeof(float) - sizeof(LV2_Atom)), ATOM__Chunk};
        std::memcpy(block, &chunk, sizeof chunk);
        return;
    }
    if (!p.events.empty()) {
        p.events.write(std::as_writable_bytes(std::span<float>(block, p.size)));
        return;
    }
    const LV2_Atom_Sequence empty{{sizeof(LV2_Atom_Sequence_Body), ATOM__Sequence}, {0, 0}};
    std::memcpy(block, &empty, sizeof empty);
}

void fill_port(Runner& r, RunPort& p, uint32_t n, RunSignal signal) {
    float* block = p.block();
    const uint32_t used = used_floats(p, n);
    std::fill_n(p.buffer.data(), GUARD, std::bit_cast<float>(RUN_GUARD_BITS));
    std::fill(block + used, p.buffer.data() + p.buffer.size(), std::bit_cast<float>(RUN_GUARD_BITS));
    std::fill_n(block + p.size, p.spare, std::bit_cast<float>(run_spare_bits(p.index)));
    switch (p.kind) {
    case RunPortKind::AUDIO:
    case RunPortKind::CV:
        if (p.output)
            std::fill_n(block, n, std::bit_cast<float>(RUN_UNWRITTEN_BITS));
        else if (signal == RunSignal::SILENCE)
            std::fill_n(block, n, 0.0F);
        else
            std::generate_n(block, n, [&] { return noise_sample(r.noise); });
        break;
    case RunPortKind::CONTROL: block[0] = p.output ? 0.0F : p.value; break;
    case RunPortKind::ATOM: fill_atom(p); break;
    case RunPortKind::OTHER: std::fill_n(block, p.size, 0.0F); break;
    }
    if (!p.output) p.sent.assign(block, block + used);
}

// The port whose buffer a port uses in this call.
RunPort& buffer_owner(Runner& r, RunPort& p, bool in_place) {
    return in_place && p.partner >= 0 ? r.ports[static_cast<std::size_t>(p.partner)] : p;
}

// A step named with its place in the runs: "run (44100 Hz, block of 17,
// noise, seed 0)", and the values in force where they move ("run (48000 Hz,
// block of 256, extremes, drive at its minimum 0, seed 0)"); a crash in it
// keeps the place.
// The name is written into a buffer of the runner's: a plugin that
// corrupts the heap is then found out inside its own calls, which are
// replayed past, rather than in ours between them.
const char* step_name(Runner& r, const char* step) {
    const RunPlace& at = r.at;
    char* name = r.step_name.data();
    const std::size_t size = r.step_name.size();
    int n = std::snprintf(name, size, "%s (%ld Hz", step, static_cast<long>(at.rate));
    const auto add = [&](const char* format, auto value) {
        if (n >= 0 && static_cast<std::size_t>(n) < size)
            n += std::snprintf(name + n, size - static_cast<std::size_t>(n), format, value);
    };
    if (at.length != 0) add(", block of %u", at.length);
    if (at.length != 0 && !r.setting.empty())
        add(", %s", r.setting.c_str());
    else if (!at.phase.empty())
        add(", %s", at.phase.c_str());
    add(", seed %u)", at.seed);
    return name;
}

// After a crash nothing of the plugin is called again: the host refuses
// the step, and every caller goes on as after the crash.
template <class F>
bool plugin_call(Runner& r, const char* step, F& call) {
    if (r.host.call(step_name(r, step), call)) return true;
    r.host.crashed_at(r.at);
    return false;
}

bool connect_ports(Runner& r, bool in_place) {
    std::vector<float*> data;
    for (RunPort& p : r.ports) data.push_back(buffer_owner(r, p, in_place).block());
    LilvInstance* instance = r.instance;
    const std::vector<RunPort>& ports = r.ports;
    auto connect = [&] {
        for (std::size_t i = 0; i < ports.size(); ++i) lilv_instance_connect_port(instance, ports[i].index, data[i]);
    };
    return plugin_call(r, "connect_port", connect);
}

RunPortView view_of(Runner& r, RunPort& p, uint32_t n, bool in_place) {
    const std::span<const float> buffer{buffer_owner(r, p, in_place).buffer};
    const uint32_t used = used_floats(p, n);
    RunPortView view{p.symbol,
                     p.kind,
                     p.output,
                     in_place && (p.partner >= 0 || p.paired),
                     buffer.subspan(GUARD, used),
                     {},
                     buffer.first(GUARD),
                     buffer.subspan(GUARD + used),
                     p.spare,
                     run_spare_bits(p.index)};
    if (!p.output) view.sent = p.sent;
    return view;
}

// Fills the buffers for a call and connects them; false after a crash.
bool connect_block(Runner& r, uint32_t n, RunSignal signal, bool in_place) {
    for (RunPort& p : r.ports) {
        if (!(in_place && p.partner >= 0)) fill_port(r, p, n, signal);
    }
    return connect_ports(r, in_place);
}

bool run_block(Runner& r, uint32_t n, RunSignal signal, bool in_place, RunObserver& observer) {
    r.at = {r.rate, n, r.seed, r.phase};
    if (!connect_block(r, n, signal, in_place)) return false;
    LilvInstance* instance = r.instance;
    RtTally tally;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point stop;
    auto run = [&] {
        start = std::chrono::steady_clock::now();
        if (rt_watch != nullptr) rt_watch->begin();
        lilv_instance_run(instance, n);
        if (rt_watch != nullptr) tally = rt_watch->end();
        stop = std::chrono::steady_clock::now();
    };
    const bool ran = plugin_call(r, "run", run);
    if (!ran && rt_watch != nullptr) rt_watch->end();
    if (!ran) return false;
    if (r.setting.empty() && r.rate == static_cast<float>(COST_RATE) && n == r.lengths.back()) {
        r.cost_ns += std::chrono::duration<double, std::nano>(stop - start).count();
        r.cost_samples += n;
    }
    std::vector<RunPortView> views;
    for (RunPort& p : r.ports) views.push_back(view_of(r, p, n, in_place));
    // Only the first call of a run is named: observers keep the first.
    std::string from;
    if (tally.calls != 0 && !r.rt_named) {
        static const void* const own_base = object_base(reinterpret_cast<const void*>(&run_block));
        from = r.places.nearest({tally.frames.data(), tally.depth}, r.plugin_base, own_base);
        r.rt_named = true;
    }
    observer.block({static_cast<double>(r.rate), n, signal, in_place, r.phase, r.seed, tally, from, views, r.setting});
    return true;
}

// ---- Instances.

// A fresh instance at a rate, made like the one under test, with its default
// state; instance stays null when the plugin declines. False after a crash.
bool make_instance(Runner& r, double rate) {
    r.rate = static_cast<float>(rate);
    r.at = {rate, 0, r.seed, {}};
    LilvInstance* instance = nullptr;
    const LilvPlugin* plugin = r.host.plugin();
    const LV2_Feature* const* features = r.features.data();
    auto instantiate = [&] { instance = lilv_plugin_instantiate(plugin, rate, features); };
    if (!plugin_call(r, "instantiation", instantiate)) return false;
    r.instance = instance;
    if (instance != nullptr) r.host.restore_default_state(instance);
    return !r.host.crashed();
}

// Frees the current instance, its cleanup named with the place in the
// runs. False after a crash, there or before: the instance is then kept,
// never called again, and so is every other.
bool drop_instance(Runner& r) {
    LilvInstance* instance = r.instance;
    r.instance = nullptr;
    if (instance == nullptr || r.host.crashed()) {
        r.host.free_instance(instance);
        return !r.host.crashed();
    }
    r.host.free_instance(instance, step_name(r, "cleanup"));
    r.host.crashed_at(r.at);
    return !r.host.crashed();
}

bool save_state(Runner& r, std::vector<StateProperty>& props, LV2_State_Status& status) {
    const LV2_State_Interface* iface = r.host.interfaces().state;
    const LV2_Handle handle = lilv_instance_get_handle(r.instance);
    const LV2_Feature* const* features = r.state_features.data();
    auto save = [&] { status = iface->save(handle, store_property, &props, STATE_FLAGS, features); };
    return plugin_call(r, "the state save", save);
}

bool restore_state(Runner& r, const std::vector<StateProperty>& props, LV2_State_Status& status) {
    const LV2_State_Interface* iface = r.host.interfaces().state;
    const LV2_Handle handle = lilv_instance_get_handle(r.instance);
    const LV2_Feature* const* features = r.state_features.data();
    auto* retrieve_handle = const_cast<std::vector<StateProperty>*>(&props);
    auto restore = [&] { status = iface->restore(handle, retrieve_property, retrieve_handle, STATE_FLAGS, features); };
    return plugin_call(r, "the state restore", restore);
}

// The state of the current instance (which ran) into a second, fresh one
// and out again. The worker serves the second one meanwhile. False after a
// crash.
bool state_round_trip(Runner& r, double rate, RunObserver& observer) {
    StateRoundTrip trip;
    trip.rate = rate;
    trip.seed = r.seed;
    r.at = {rate, 0, r.seed, PHASE_STATE};
    if (!save_state(r, trip.first, trip.saved)) return false;
    LilvInstance* ran = r.instance;
    r.instance = nullptr;
    bool ok = make_instance(r, rate);
    r.at.phase = PHASE_STATE;
    trip.fresh_instance = r.instance != nullptr;
    if (ok && trip.fresh_instance && trip.saved == LV2_STATE_SUCCESS) {
        ok = restore_state(r, trip.first, trip.restored);
        if (ok && trip.restored == LV2_STATE_SUCCESS) ok = save_state(r, trip.second, trip.saved_again);
    }
    // What the steps showed holds even when the fresh instance's cleanup
    // crashes after them.
    if (ok) observer.state_round_trip(trip);
    ok = drop_instance(r) && ok;
    r.instance = ran;
    return ok;
}

// The spread of block lengths over noise and then silence, in place where
// allowed, then a quarter of a second of silence after noise in the longest
// blocks, so that decaying outputs reach the range of denormals: the phases
// the plan plays. Silence played alone follows the noise block it follows
// in a whole run.
bool run_blocks(Runner& r, RunObserver& observer) {
    for (const uint32_t n : r.lengths) {
        if (r.plays(PHASE_NOISE) || r.plays(PHASE_SILENCE)) {
            r.phase = r.plays(PHASE_NOISE) ? PHASE_NOISE : PHASE_SILENCE;
            r.noise = noise_start(r, n, PHASE_NOISE);
            if (!run_block(r, n, RunSignal::NOISE, false, observer)) return false;
        }
        if (r.plays(PHASE_SILENCE)) {
            r.phase = PHASE_SILENCE;
            if (!run_block(r, n, RunSignal::SILENCE, false, observer)) return false;
        }
        if (r.has_pairs && r.plays(PHASE_IN_PLACE)) {
            r.phase = PHASE_IN_PLACE;
            r.noise = noise_start(r, n, PHASE_IN_PLACE);
            if (!run_block(r, n, RunSignal::NOISE, true, observer)) return false;
        }
    }
    if (!r.plays(PHASE_TAIL)) return true;
    r.phase = PHASE_TAIL;
    const uint32_t longest = r.lengths.back();
    r.noise = noise_start(r, longest, PHASE_TAIL);
    if (!run_block(r, longest, RunSignal::NOISE, false, observer)) return false;
    const auto tail = static_cast<uint32_t>(r.rate / 4.0F);
    for (uint32_t done = 0; done < tail; done += longest) {
        if (!run_block(r, longest, RunSignal::SILENCE, false, observer)) return false;
    }
    return true;
}

// ---- Notes, extremes and automation, on the instance at the stimulus rate,
// after the other phases, in its longest blocks.

// One block of a phase: the notes and the transport on the atom inputs that
// take them, the parameters' messages on theirs, then run().
bool stimulus_block(Runner& r, RunSignal signal, const BlockEvents& events, const EventList& sets,
                    RunObserver& observer) {
    for (RunPort& p : r.ports) {
        if (p.kind != RunPortKind::ATOM || p.output) continue;
        if (p.midi) p.events.add(events.notes);
        if (p.transport) p.events.add(events.transport);
    }
    if (r.patch_port >= 0) r.ports[static_cast<std::size_t>(r.patch_port)].events.add(sets);
    const bool ran = run_block(r, r.lengths.back(), signal, false, observer);
    for (RunPort& p : r.ports) p.events = EventList{};
    return ran;
}

// Each phase's noise starts afresh from the seed, as the others' does.
void enter_phase(Runner& r, const char* phase) { r.noise = noise_start(r, r.lengths.back(), phase); }

void enter_setting(Runner& r, const char* phase, std::string text) {
    r.phase = phase;
    r.setting = std::move(text);
}

// The values of a setting into the control inputs, and a patch:Set for
// each parameter whose value changes (or, with `all`, for every one).
EventList apply_setting(Runner& r, const std::vector<float>& values, bool all) {
    for (std::size_t i = 0; i < r.control_ports.size(); ++i) r.ports[r.control_ports[i]].value = values[i];
    EventList sets;
    for (std::size_t j = 0; j < r.parameters.size(); ++j) {
        RunParameter& p = r.parameters[j];
        const float v = values[r.control_ports.size() + j];
        if (!all && v == p.sent) continue;
        sets.patch_set(0, p.urid, p.type, v);
        p.sent = v;
    }
    return sets;
}

std::vector<float> rest_values(const Runner& r) {
    std::vector<float> values;
    for (const StimulusControl& c : r.controls) values.push_back(c.range.dflt);
    return values;
}

// The score, then a quarter of a second of silence for the voices to ring
// out (two blocks for a plugin that takes no notes), every control at rest.
bool run_notes(Runner& r, RunObserver& observer) {
    bool notes = false;
    bool transport = false;
    for (const RunPort& p : r.ports) {
        notes = notes || p.midi;
        transport = transport || p.transport;
    }
    if (!r.plays(PHASE_NOTES) || (!notes && !transport && r.parameters.empty())) return true;
    enter_phase(r, PHASE_NOTES);
    enter_setting(r, PHASE_NOTES, "notes, controls at their defaults");
    const uint32_t n = r.lengths.back();
    const uint32_t ring = notes ? static_cast<uint32_t>(r.rate / 4.0F) / n + 1 : 2;
    Transport playhead;
    for (uint32_t b = 0; b < NOTE_BLOCKS + ring; ++b) {
        const EventList sets = b == 0 ? apply_setting(r, rest_values(r), true) : EventList{};
        const BlockEvents events = score_block(b, n, r.rate, playhead);
        if (!stimulus_block(r, b < NOTE_BLOCKS ? RunSignal::NOISE : RunSignal::SILENCE, events, sets, observer))
            return false;
    }
    return true;
}

bool run_extremes(Runner& r, RunObserver& observer) {
    if (!r.plays(PHASE_EXTREMES)) return true;
    enter_phase(r, PHASE_EXTREMES);
    const std::vector<ControlSetting> settings = extreme_settings(r.controls);
    uint32_t blocks = 0;
    for (const ControlSetting& setting : settings) blocks += setting.blocks;
    const uint32_t n = r.lengths.back();
    Transport playhead;
    uint32_t block = 0;
    for (const ControlSetting& setting : settings) {
        enter_setting(r, PHASE_EXTREMES, setting.text);
        const EventList sets = apply_setting(r, setting.values, false);
        for (uint32_t i = 0; i < setting.blocks; ++i, ++block) {
            const BlockEvents events = held_notes_block(block, blocks, n, r.rate, playhead, nullptr);
            if (!stimulus_block(r, RunSignal::NOISE, events, i == 0 ? sets : EventList{}, observer)) return false;
        }
    }
    return true;
}

bool run_automation(Runner& r, RunObserver& observer) {
    const auto movable = [](const StimulusControl& c) { return c.range.movable(); };
    if (!r.plays(PHASE_AUTOMATION) || std::none_of(r.controls.begin(), r.controls.end(), movable)) return true;
    enter_phase(r, PHASE_AUTOMATION);
    StimulusRandom random(r.seed);
    const uint32_t n = r.lengths.back();
    Transport playhead;
    for (uint32_t b = 0; b < AUTOMATION_BLOCKS; ++b) {
        const ControlSetting setting = random_setting(r.controls, b, random);
        enter_setting(r, PHASE_AUTOMATION, setting.text);
        const EventList sets = apply_setting(r, setting.values, false);
        const BlockEvents events = held_notes_block(b, AUTOMATION_BLOCKS, n, r.rate, playhead, &random);
        if (!stimulus_block(r, RunSignal::NOISE, events, sets, observer)) return false;
    }
    return true;
}

// Notes, extremes and automation; then the controls are back at rest for
// the instances after this one.
bool run_stimulus(Runner& r, RunObserver& observer) {
    const bool ok = run_notes(r, observer) && run_extremes(r, observer) && run_automation(r, observer);
    const std::vector<float> rest = rest_values(r);
    for (std::size_t i = 0; i < r.control_ports.size(); ++i) r.ports[r.control_ports[i]].value = rest[i];
    for (std::size_t j = 0; j < r.parameters.size(); ++j) r.parameters[j].sent = rest[r.control_ports.size() + j];
    r.setting.clear();
    return ok;
}

// One fresh instance at one rate: activated, run, deactivated, and at the
// rate of the instance under test its state taken round. False after a crash.
bool run_at_rate(Runner& r, double rate, RunObserver& observer) {
    if (!make_instance(r, rate)) {
        drop_instance(r);
        return false;
    }
    if (r.instance == nullptr) {
        observer.instantiation_failed(rate, r.seed);
        return true;
    }
    LilvInstance* instance = r.instance;
    auto activate = [&] { lilv_instance_activate(instance); };
    auto deactivate = [&] { lilv_instance_deactivate(instance); };
    // The state played alone is that of an instance that ran every phase
    // before it, as in a whole run, without what they show.
    const RunPhase* asked = r.playing;
    const bool state_alone = asked != nullptr && std::string_view(asked->name) == PHASE_STATE;
    Unseen unseen;
    r.playing = state_alone && rate == COST_RATE ? nullptr : asked;
    RunObserver& blocks_seen = state_alone ? static_cast<RunObserver&>(unseen) : observer;
    // Ports are connected before activate(), as hosts do: some plugins read
    // their controls there.
    bool ok = connect_block(r, r.lengths.front(), RunSignal::SILENCE, false) && plugin_call(r, "activate", activate) &&
              run_blocks(r, blocks_seen) && (rate != r.stimulus_rate || run_stimulus(r, blocks_seen));
    r.at = {rate, 0, r.seed, {}};
    ok = ok && plugin_call(r, "deactivate", deactivate);
    r.playing = asked;
    const LV2_State_Interface* state = r.host.interfaces().state;
    const bool has_state = state != nullptr && state->save != nullptr && state->restore != nullptr;
    if (ok && rate == COST_RATE && has_state && r.plays(PHASE_STATE)) ok = state_round_trip(r, rate, observer);
    r.at = {rate, 0, r.seed, {}};
    return drop_instance(r) && ok;
}

// ---- Replays: the same input through other instances, again after
// deactivate() and activate(), and on two threads at once.

void prepare(Runner& r) {
    build_features(r);
    r.lengths = block_lengths(r.host, r.plan.lengths);
    gather_ports(r);
    pair_in_place(r);
    r.rates = r.plan.rates;
    r.playing = r.plan.phase;
    // The instance under test is gone from the host once the plugin has
    // crashed; nothing is run then, and nothing needs its library.
    const LilvInstance* checked = r.host.instance();
    const LV2_Descriptor* d = checked != nullptr ? lilv_instance_get_descriptor(checked) : nullptr;
    if (d != nullptr) r.plugin_base = object_base(reinterpret_cast<const void*>(d->run));
    if (std::find(r.rates.begin(), r.rates.end(), STIMULUS_RATE) == r.rates.end() && !r.rates.empty())
        r.stimulus_rate = r.rates.front();
    gather_stimulus(r, r.stimulus_rate);
}

bool is_kept(const RunPort& p) {
    return p.output && (p.kind == RunPortKind::AUDIO || p.kind == RunPortKind::CV || p.kind == RunPortKind::CONTROL);
}

std::vector<RunTakeOutput> take_outputs(const Runner& r, uint32_t n) {
    std::vector<RunTakeOutput> outputs;
    for (const RunPort& p : r.ports) {
        if (is_kept(p)) outputs.push_back({p.symbol, p.kind == RunPortKind::CONTROL ? 1 : n});
    }
    return outputs;
}

// A take holds every block of a pass, so that nothing allocates between the
// blocks of the threads.
void reserve_take(const RunReplays& seen, RunTake& take) {
    std::size_t floats = 0;
    for (const RunTakeOutput& o : seen.outputs) floats += o.floats;
    take.reserve(floats * seen.blocks);
}

void keep_outputs(Runner& r, uint32_t n, RunTake& take) {
    for (RunPort& p : r.ports) {
        if (!is_kept(p)) continue;
        const float* block = p.block();
        take.insert(take.end(), block, block + used_floats(p, n));
    }
}

// The events of one block of the replays: a note held over them all and
// one of each block's own, on the atom inputs that take notes; the
// transport rolling on those that take a position. Made before the passes,
// so that the two threads only write them.
struct ReplayBlock {
    EventList notes;
    EventList transport;
    EventList both;
};

std::vector<ReplayBlock> replay_score(const RunReplays& seen) {
    std::vector<ReplayBlock> score;
    Transport playhead;
    for (uint32_t b = 0; b < seen.blocks; ++b) {
        BlockEvents events = held_notes_block(b, seen.blocks, seen.length, seen.rate, playhead, nullptr);
        ReplayBlock block{events.notes, events.transport, events.notes};
        block.both.add(events.transport);
        score.push_back(std::move(block));
    }
    return score;
}

bool takes_events(const RunPort& p) { return p.kind == RunPortKind::ATOM && !p.output && (p.midi || p.transport); }

// Block b of a pass into the buffers: noise on the signal inputs, the
// score's events on the atom inputs that take them.
void fill_replay_block(Runner& r, uint32_t b, uint32_t n) {
    for (RunPort& p : r.ports) {
        fill_port(r, p, n, RunSignal::NOISE);
        if (r.score == nullptr || !takes_events(p)) continue;
        const ReplayBlock& events = (*r.score)[b];
        const EventList& list = p.midi && p.transport ? events.both : p.midi ? events.notes : events.transport;
        list.write(std::as_writable_bytes(std::span<float>(p.block(), p.size)));
    }
}

// Blocks of noise (and the score) through the current instance, which is
// active, the generator started from the seed under the signal's name.
// False after a crash.
bool replay(Runner& r, const char* signal, uint32_t n, const RunReplays& seen, RunTake& take) {
    reserve_take(seen, take);
    r.at = {seen.rate, n, r.seed, PHASE_REPLAYS};
    r.noise = noise_start(r, n, signal);
    LilvInstance* instance = r.instance;
    auto run = [&] { lilv_instance_run(instance, n); };
    for (uint32_t b = 0; b < seen.blocks; ++b) {
        fill_replay_block(r, b, n);
        if (!connect_ports(r, false) || !plugin_call(r, "run", run)) return false;
        keep_outputs(r, n, take);
    }
    return true;
}

bool activate(Runner& r, uint32_t n) {
    LilvInstance* instance = r.instance;
    auto activate = [&] { lilv_instance_activate(instance); };
    r.active = connect_block(r, n, RunSignal::SILENCE, false) && plugin_call(r, "activate", activate);
    return r.active;
}

bool deactivate(Runner& r) {
    LilvInstance* instance = r.instance;
    auto deactivate = [&] { lilv_instance_deactivate(instance); };
    r.active = false;
    return plugin_call(r, "deactivate", deactivate);
}

// A fresh instance at the rate of the replays, activated; false after a
// crash or when the plugin declines (which the rates have reported).
bool start_fresh(Runner& r, const RunReplays& seen) {
    const uint32_t n = seen.length;
    if (!make_instance(r, seen.rate)) return false;
    r.at = {seen.rate, n, r.seed, PHASE_REPLAYS};
    return r.instance != nullptr && activate(r, n);
}

// One instance's part of the blocks on two threads: each block's buffers
// filled and connected, and run() when the other thread is there too. Only
// its own instance is called, and only audio-class functions.
void replay_lane(Runner& r, const char* signal, std::barrier<>& both, const RunReplays& seen, RunTake& take) {
    const uint32_t n = seen.length;
    r.noise = noise_start(r, n, signal);
    for (uint32_t b = 0; b < seen.blocks; ++b) {
        fill_replay_block(r, b, n);
        for (RunPort& p : r.ports) lilv_instance_connect_port(r.instance, p.index, p.block());
        both.arrive_and_wait();
        lilv_instance_run(r.instance, n);
        keep_outputs(r, n, take);
    }
}

// Both instances, each active, at once: one step, since a crash on either
// thread ends the process. A thread that cannot be started leaves the takes
// empty.
bool replay_together(Runner& a, Runner& b, RunReplays& seen) {
    reserve_take(seen, seen.first_together);
    reserve_take(seen, seen.second_together);
    a.at = {seen.rate, seen.length, a.seed, PHASE_REPLAYS};
    auto together = [&] {
        std::barrier both(2);
        try {
            std::thread other([&] { replay_lane(b, OTHER_SIGNAL, both, seen, seen.second_together); });
            replay_lane(a, PHASE_REPLAYS, both, seen, seen.first_together);
            other.join();
        } catch (...) {
            seen.first_together.clear();
            seen.second_together.clear();
        }
    };
    return plugin_call(a, "run on two threads at once", together);
}

// Fresh allocations filled with the second instance's byte while it lives.
class SecondFill {
public:
    SecondFill() : before_(rt_watch != nullptr ? rt_watch->fill(-1) : -1) { set(SECOND_FILL_BYTE); }
    ~SecondFill() { set(before_); }
    SecondFill(const SecondFill&) = delete;
    SecondFill& operator=(const SecondFill&) = delete;

private:
    void set(int byte) const {
        if (before_ >= 0) rt_watch->fill(byte);
    }
    int before_;
};

// The second instance: fresh, the same input as the first, then after a
// deactivate() and activate() the signal it gets on two threads, alone.
bool replay_second(Runner& b, RunReplays& seen) {
    const SecondFill fill;
    const uint32_t n = seen.length;
    return start_fresh(b, seen) && replay(b, PHASE_REPLAYS, n, seen, seen.second) && deactivate(b) && activate(b, n) &&
           replay(b, OTHER_SIGNAL, n, seen, seen.second_alone) && deactivate(b) && activate(b, n);
}

// The first instance fresh, then again after a deactivate() and activate(),
// the second instance, then both on two threads. False when a pass could not
// be made.
bool replay_passes(Runner& a, Runner& b, RunReplays& seen) {
    const uint32_t n = seen.length;
    return start_fresh(a, seen) && replay(a, PHASE_REPLAYS, n, seen, seen.first) && deactivate(a) && activate(a, n) &&
           replay(a, PHASE_REPLAYS, n, seen, seen.reactivated) && deactivate(a) && activate(a, n) &&
           replay_second(b, seen) && replay_together(a, b, seen);
}

// The replays at 48000 Hz (or the first rate of the plan without it) in the
// longest blocks, shown to the observer as far as they got.
void run_replays(Runner& a, RunObserver& observer) {
    RunReplays seen;
    const bool usual_rate = std::find(a.rates.begin(), a.rates.end(), COST_RATE) != a.rates.end();
    seen.rate = usual_rate || a.rates.empty() ? COST_RATE : a.rates.front();
    seen.length = a.lengths.back();
    seen.blocks = REPLAY_BLOCKS;
    seen.seed = a.seed;
    seen.outputs = take_outputs(a, seen.length);
    seen.notes =
        std::any_of(a.ports.begin(), a.ports.end(), [](const RunPort& p) { return takes_events(p) && p.midi; });
    const std::vector<ReplayBlock> score = replay_score(seen);
    Runner b(a.host, a.plan);
    prepare(b);
    b.seed = a.seed;
    // The same control values as the first instance's, whatever the phases
    // before left in them.
    for (std::size_t i = 0; i < a.ports.size() && i < b.ports.size(); ++i) b.ports[i].value = a.ports[i].value;
    a.score = &score;
    b.score = &score;
    replay_passes(a, b, seen);
    const PluginHost& host = a.host;
    if (b.active && !host.crashed()) deactivate(b);
    if (a.active && !host.crashed()) deactivate(a);
    drop_instance(b);
    drop_instance(a);
    a.score = nullptr;
    observer.replays(seen);
}

}  // namespace

void host_fill_fresh_memory() {
    if (rt_watch != nullptr) rt_watch->fill(FILL_BYTE);
}

double PluginHost::run(const RunPlan& plan, RunObserver& observer) {
    if (crashed_ || instance_ == nullptr) return -1.0;
    // The replays played alone follow every other phase, as in a whole run,
    // without what they show.
    const bool replays_alone = plan.phase != nullptr && std::string_view(plan.phase->name) == PHASE_REPLAYS;
    Unseen unseen;
    RunObserver& rates_seen = replays_alone ? static_cast<RunObserver&>(unseen) : observer;
    Runner r(*this, plan);
    prepare(r);
    if (replays_alone) r.playing = nullptr;
    bool ok = true;
    for (uint32_t k = 0; ok && k < plan.repeat; ++k) {
        r.seed = plan.seed + k;
        for (const double rate : r.rates) {
            ok = run_at_rate(r, rate, rates_seen);
            if (!ok) break;
        }
        if (ok && plan.plays(PHASE_REPLAYS)) run_replays(r, observer);
        ok = ok && !crashed_;
    }
    if (r.cost_samples == 0) return -1.0;
    return r.cost_ns / static_cast<double>(r.cost_samples);
}

}  // namespace vetter
