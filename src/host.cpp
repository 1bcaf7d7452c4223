#include "host.h"

#include <dlfcn.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/attributes.h>
#include <lv2/log/log.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>

#include <array>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "lilv_ptr.h"
#include "report.h"

// The URI map is deprecated, but plugins that still ask for it are offered it.
LV2_DISABLE_DEPRECATION_WARNINGS
#include <lv2/uri-map/uri-map.h>
using UriMapFeature = LV2_URI_Map_Feature;
using UriMapCallbackData = LV2_URI_Map_Callback_Data;
LV2_RESTORE_WARNINGS

namespace vetter {

namespace {

constexpr std::size_t MAX_FEATURES = 20;
constexpr std::size_t MAX_OPTS = 7;

// ---- Host functions behind the features. They run inside plugin calls, so
// nothing in them may throw.

LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) noexcept {
    const auto& st = *static_cast<const RunState*>(handle);
    if (st.work_iface == nullptr || st.work_iface->work_response == nullptr) return LV2_WORKER_ERR_UNKNOWN;
    return st.work_iface->work_response(lilv_instance_get_handle(st.instance), size, data);
}

// The work runs at once, inside the plugin's own call, so its responses and
// the end of the run reach the plugin before this returns. Called before the
// interface is known (from instantiate) it runs nothing.
LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) noexcept {
    auto& st = *static_cast<RunState*>(handle);
    const LV2_Worker_Interface* work = st.work_iface;
    if (work == nullptr) return LV2_WORKER_SUCCESS;
    const LV2_Handle instance = lilv_instance_get_handle(st.instance);
    uint32_t status = LV2_WORKER_SUCCESS;
    if (work->work != nullptr) status = work->work(instance, respond, &st, size, data);
    if (work->end_run != nullptr) status |= work->end_run(instance);
    return static_cast<LV2_Worker_Status>(status);
}

struct FreeChars {
    void operator()(char* s) const { std::free(s); }
};

// Every line of the message becomes a line of standard error; the message
// type is not looked at.
int log_vprintf(LV2_Log_Handle, LV2_URID, const char* format, va_list args) noexcept {
    char* text = nullptr;
    if (vasprintf(&text, format, args) < 0) return 0;
    const std::unique_ptr<char, FreeChars> owner(text);
    char* rest = text;
    while (const char* line = strsep(&rest, "\n")) std::fprintf(stderr, "%s\n", line);
    return 0;
}

int log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

int log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int result = log_vprintf(handle, type, format, args);
    va_end(args);
    return result;
}

// A path that could leave /tmp: absolute, or with a ".." component.
bool escapes_tmp(std::string_view path) {
    if (path.starts_with('/')) return true;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (path.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// Nothing is created on disk; the plugin only learns where it may write.
char* make_path(LV2_State_Make_Path_Handle, const char* path) noexcept {
    if (path == nullptr || escapes_tmp(path)) return nullptr;
    char* out = nullptr;
    if (asprintf(&out, "/tmp/%s", path) < 0) return nullptr;
    return out;
}

void free_path(LV2_State_Free_Path_Handle, char* path) noexcept { std::free(path); }

LV2_Resize_Port_Status resize_port(LV2_Resize_Port_Feature_Data, uint32_t, size_t) noexcept {
    return LV2_RESIZE_PORT_SUCCESS;
}

uint32_t uri_to_id(UriMapCallbackData callback_data, const char*, const char* uri) noexcept {
    const auto* map = static_cast<const LV2_URID_Map*>(callback_data);
    return map->map(map->handle, uri);
}

void queue_draw(LV2_Handle) noexcept {}

// Port values of the default state are not applied.
void ignore_port_value(const char*, void*, const void*, uint32_t, uint32_t) noexcept {}

// ---- Feature records and option values, built once per run.

struct HostFeature {
    VocabId id;
    LV2_Feature feature;
};

struct HostOption {
    VocabId key;
    VocabId type;
    const void* value;
};

const int32_t block_length = 256;
const int32_t sequence_size = 2048;
const float sample_rate = 48000.0F;
const float update_rate = 25.0F;

constexpr std::array<HostOption, 6> host_options = {{
    {BUFSZ__maxBlockLength, ATOM__Int, &block_length},
    {BUFSZ__minBlockLength, ATOM__Int, &block_length},
    {BUFSZ__nominalBlockLength, ATOM__Int, &block_length},
    {BUFSZ__sequenceSize, ATOM__Int, &sequence_size},
    {PARAM__sampleRate, ATOM__Float, &sample_rate},
    {UI__updateRate, ATOM__Float, &update_rate},
}};

struct Host {
    LV2_Worker_Schedule schedule{};
    LV2_Log_Log log{};
    LV2_State_Make_Path make_path{};
    LV2_State_Free_Path free_path{};
    LV2_Resize_Port_Resize resize{};
    UriMapFeature uri_map{};
    LV2_Inline_Display inline_display{};
    std::array<HostFeature, 20> features{};
    // Rebuilt for each plugin.
    std::array<LV2_Options_Option, MAX_OPTS> options{};
    std::array<const LV2_Feature*, MAX_FEATURES + 1> selected{};
};

Host host;

const HostFeature* find_feature(LV2_URID id) {
    for (const HostFeature& f : host.features) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

const HostOption* find_option(LV2_URID key) {
    for (const HostOption& o : host_options) {
        if (o.key == key) return &o;
    }
    return nullptr;
}

LV2_URID map_node(const RunState& st, const LilvNode* node) {
    return st.map->map(st.map->handle, lilv_node_as_uri(node));
}

// Offers only what the plugin requires; a required feature the host lacks
// is left out and instantiation is tried all the same. Returns whether the
// block-length bounds are needed.
bool select_features(RunState& st) {
    std::size_t f = 0;
    bool bounded = false;
    if (const NodesPtr required{lilv_plugin_get_required_features(st.plugin)}) {
        LILV_FOREACH (nodes, i, required.get()) {
            const LV2_URID id = map_node(st, lilv_nodes_get(required.get(), i));
            const HostFeature* record = find_feature(id);
            if (record == nullptr) continue;
            host.selected[f++] = &record->feature;
            if (id == BUFSZ__boundedBlockLength) bounded = true;
        }
    }
    host.selected[f] = nullptr;
    assert(f <= MAX_FEATURES);
    return bounded;
}

void append_option(std::size_t& n_opts, const HostOption& option) {
    host.options[n_opts++] = {LV2_OPTIONS_INSTANCE, 0, option.key, sizeof(int32_t), option.type, option.value};
}

// The required options, then the bounds a bounded block length implies.
void assemble_options(RunState& st, bool bounded) {
    std::size_t n_opts = 0;
    bool have_min = false;
    bool have_max = false;
    if (const NodesPtr values{lilv_plugin_get_value(st.plugin, st.node(OPTS__requiredOption))}) {
        LILV_FOREACH (nodes, i, values.get()) {
            const HostOption* option = find_option(map_node(st, lilv_nodes_get(values.get(), i)));
            if (option == nullptr) continue;
            append_option(n_opts, *option);
            have_min = have_min || option->key == BUFSZ__minBlockLength;
            have_max = have_max || option->key == BUFSZ__maxBlockLength;
        }
    }
    if (bounded && !have_min) append_option(n_opts, *find_option(BUFSZ__minBlockLength));
    if (bounded && !have_max) append_option(n_opts, *find_option(BUFSZ__maxBlockLength));
    host.options[n_opts++] = {};
    assert(n_opts <= MAX_OPTS);
}

// Instances and UI libraries whose code crashed: never freed or closed, since
// that would run their code again, and kept here so that what they hold is
// not mistaken for a leak of ours.
// Never destroyed, so they stay reachable until the process ends.
std::vector<LilvInstance*>& abandoned_instances = *new std::vector<LilvInstance*>;
std::vector<void*>& abandoned_libraries = *new std::vector<void*>;

void forget_instance(RunState& st) {
    st.instance = nullptr;
    st.descriptor = nullptr;
    st.work_iface = nullptr;
    st.idisp_iface = nullptr;
    st.state_iface = nullptr;
    st.opts_iface = nullptr;
}

// After a crash the plugin is never called again: its instance stays in the
// run state for the checks that only read it, and is abandoned instead of
// freed.
void plugin_crashed(RunState& st, int sig, const char* step, const char* uri = nullptr) {
    std::fflush(stdout);
    if (uri != nullptr) {
        std::fprintf(stderr, "Plugin <%s> crashed with %s in %s(<%s>); it is not called again\n", st.plugin_uri,
                     signal_name(sig).c_str(), step, uri);
    } else {
        std::fprintf(stderr, "Plugin <%s> crashed with %s in %s; it is not called again\n", st.plugin_uri,
                     signal_name(sig).c_str(), step);
    }
    st.crashed = true;
}

void ui_crashed(RunState& st, int sig, const char* step, const char* uri = nullptr) {
    std::fflush(stdout);
    if (uri != nullptr) {
        std::fprintf(stderr, "UI <%s> crashed with %s in %s(<%s>); it is not called again\n", st.ui_uri,
                     signal_name(sig).c_str(), step, uri);
    } else {
        std::fprintf(stderr, "UI <%s> crashed with %s in %s; it is not called again\n", st.ui_uri,
                     signal_name(sig).c_str(), step);
    }
    st.crashed = true;
    st.ui_crashed = true;
}

void fetch_interfaces(RunState& st) {
    st.work_iface = static_cast<const LV2_Worker_Interface*>(host_extension_data(st, LV2_WORKER__interface));
    st.idisp_iface = static_cast<const LV2_Inline_Display_Interface*>(host_extension_data(st, NS_IDISP "interface"));
    st.state_iface = static_cast<const LV2_State_Interface*>(host_extension_data(st, LV2_STATE__interface));
    st.opts_iface = static_cast<const LV2_Options_Interface*>(host_extension_data(st, LV2_OPTIONS__interface));
}

// A plugin that asks for its default state gets it, whether it lists the
// feature as required or as optional. Work it schedules meanwhile runs at once.
void restore_default_state(RunState& st) {
    if (!lilv_plugin_has_feature(st.plugin, st.node(STATE__loadDefaultState))) return;
    const LilvNode* uri = lilv_plugin_get_uri(st.plugin);
    lilv_world_load_resource(st.world, uri);
    const StatePtr state{lilv_state_new_from_world(st.world, st.map, uri)};
    if (state && !st.crashed) {
        // Runs the plugin's restore, and any work it schedules.
        auto restore = [&] {
            lilv_state_restore(state.get(), st.instance, ignore_port_value, &st,
                               LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
        };
        if (const int sig = guarded(restore)) plugin_crashed(st, sig, "the default state restore");
    }
    lilv_world_unload_resource(st.world, uri);
}

}  // namespace

void host_init(RunState& st) {
    host.schedule = {&st, schedule_work};
    host.log = {&st, log_printf, log_vprintf};
    host.make_path = {&st, make_path};
    host.free_path = {&st, free_path};
    host.resize = {&st, resize_port};
    host.uri_map = {st.map, uri_to_id};
    host.inline_display = {&st, queue_draw};
    host.features = {{
        {URID__map, {LV2_URID__map, st.map}},
        {URID__unmap, {LV2_URID__unmap, st.unmap}},
        {WORK__schedule, {LV2_WORKER__schedule, &host.schedule}},
        {LOG__log, {LV2_LOG__log, &host.log}},
        {STATE__makePath, {LV2_STATE__makePath, &host.make_path}},
        {STATE__freePath, {LV2_STATE__freePath, &host.free_path}},
        {RSZ__resize, {LV2_RESIZE_PORT__resize, &host.resize}},
        {OPTS__options, {LV2_OPTIONS__options, host.options.data()}},
        {URI_MAP, {LV2_URI_MAP_URI, &host.uri_map}},
        {LV2__isLive, {LV2_CORE__isLive, nullptr}},
        {LV2__inPlaceBroken, {LV2_CORE__inPlaceBroken, nullptr}},
        {LV2__hardRTCapable, {LV2_CORE__hardRTCapable, nullptr}},
        {PPROPS__supportsStrictBounds, {LV2_PORT_PROPS__supportsStrictBounds, nullptr}},
        {BUFSZ__boundedBlockLength, {LV2_BUF_SIZE__boundedBlockLength, nullptr}},
        {BUFSZ__fixedBlockLength, {LV2_BUF_SIZE__fixedBlockLength, nullptr}},
        {BUFSZ__powerOf2BlockLength, {LV2_BUF_SIZE__powerOf2BlockLength, nullptr}},
        {BUFSZ__coarseBlockLength, {LV2_BUF_SIZE__coarseBlockLength, nullptr}},
        {STATE__loadDefaultState, {LV2_STATE__loadDefaultState, nullptr}},
        {STATE__threadSafeRestore, {LV2_STATE__threadSafeRestore, nullptr}},
        {IDISP__queue_draw, {NS_IDISP "queue_draw", &host.inline_display}},
    }};
}

void host_prepare(RunState& st) {
    assemble_options(st, select_features(st));
    report_printf("%s<%s>%s\n", colour(st, BOLD), lilv_node_as_uri(lilv_plugin_get_uri(st.plugin)),
                  colour(st, RESET));
    LilvInstance* instance = nullptr;
    auto instantiate = [&] { instance = lilv_plugin_instantiate(st.plugin, 48000.0, host.selected.data()); };
    if (const int sig = guarded(instantiate)) {
        plugin_crashed(st, sig, "instantiation");
        return;
    }
    st.instance = instance;
    if (st.instance == nullptr) return;
    st.descriptor = lilv_instance_get_descriptor(st.instance);
    fetch_interfaces(st);
    restore_default_state(st);
}

void host_release(RunState& st) {
    LilvInstance* instance = st.instance;
    forget_instance(st);
    if (instance == nullptr) return;
    if (st.crashed) {
        abandoned_instances.push_back(instance);
        return;
    }
    auto free_instance = [&] { lilv_instance_free(instance); };
    if (const int sig = guarded(free_instance)) plugin_crashed(st, sig, "cleanup");
}

const void* host_extension_data(RunState& st, const char* uri) {
    if (st.crashed || st.descriptor == nullptr || st.descriptor->extension_data == nullptr) return nullptr;
    const void* data = nullptr;
    auto ask = [&] { data = st.descriptor->extension_data(uri); };
    if (const int sig = guarded(ask)) {
        plugin_crashed(st, sig, "extension_data", uri);
        return nullptr;
    }
    return data;
}

bool host_ui_open(RunState& st, UiLibrary& lib, const char* path, std::string* error) {
    dlerror();
    void* handle = nullptr;
    auto open = [&] { handle = dlopen(path, RTLD_NOW); };  // runs the library's constructors
    if (const int sig = guarded(open)) {
        ui_crashed(st, sig, "loading its library");
        if (error != nullptr) error->clear();
        return false;
    }
    lib.handle = handle;
    if (lib.handle != nullptr) return true;
    const char* text = dlerror();
    if (error != nullptr) *error = text != nullptr ? text : "";
    return false;
}

LV2UI_DescriptorFunction host_ui_entry(const UiLibrary& lib) {
    return reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(lib.handle, "lv2ui_descriptor"));
}

const LV2UI_Descriptor* host_ui_descriptor(RunState& st, LV2UI_DescriptorFunction entry, uint32_t index) {
    if (st.ui_crashed) return nullptr;
    const LV2UI_Descriptor* desc = nullptr;
    auto ask = [&] { desc = entry(index); };
    if (const int sig = guarded(ask)) {
        ui_crashed(st, sig, "lv2ui_descriptor");
        return nullptr;
    }
    return desc;
}

const void* host_ui_extension_data(RunState& st, const LV2UI_Descriptor* desc, const char* uri) {
    if (st.ui_crashed || desc == nullptr || desc->extension_data == nullptr) return nullptr;
    const void* data = nullptr;
    auto ask = [&] { data = desc->extension_data(uri); };
    if (const int sig = guarded(ask)) {
        ui_crashed(st, sig, "extension_data", uri);
        return nullptr;
    }
    return data;
}

void host_ui_close(RunState& st, UiLibrary& lib) {
    void* handle = lib.handle;
    lib.handle = nullptr;
    if (handle == nullptr) return;
    if (st.ui_crashed) {
        abandoned_libraries.push_back(handle);
        return;
    }
    auto close = [&] { dlclose(handle); };  // runs the library's destructors
    if (const int sig = guarded(close)) ui_crashed(st, sig, "unloading its library");
}

bool host_guarded_teardown(void (*teardown)(void*), void* arg) {
    std::fflush(stdout);
    if (const int sig = guarded_call(teardown, arg)) {
        std::fprintf(stderr, "Crashed with %s while freeing the LV2 world after the last report\n", signal_name(sig).c_str());
        return false;
    }
    return true;
}

}  // namespace vetter
