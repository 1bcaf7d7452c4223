#include "host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/attributes.h>
#include <lv2/port-props/port-props.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "crash_guard.h"
#include "host_functions.h"
#include "lilv_ptr.h"
#include "render.h"
#include "turtle_file.h"

namespace vetter {

namespace {

// ---- Host functions behind the features. They run inside plugin calls, so
// nothing in them may throw.

LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) noexcept {
    const auto& host = *static_cast<const PluginHost::Work*>(handle);
    const LV2_Worker_Interface* work = host.interfaces->worker;
    if (work == nullptr || work->work_response == nullptr) return LV2_WORKER_ERR_UNKNOWN;
    return work->work_response(lilv_instance_get_handle(*host.instance), size, data);
}

// The work runs at once, inside the plugin's own call, so its responses and
// the end of the run reach the plugin before this returns. Called before the
// interface is known (from instantiate) it runs nothing.
LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) noexcept {
    const auto& host = *static_cast<const PluginHost::Work*>(handle);
    const LV2_Worker_Interface* work = host.interfaces->worker;
    if (work == nullptr) return LV2_WORKER_SUCCESS;
    const LV2_Handle instance = lilv_instance_get_handle(*host.instance);
    uint32_t status = LV2_WORKER_SUCCESS;
    if (work->work != nullptr) status = work->work(instance, respond, handle, size, data);
    if (work->end_run != nullptr) status |= work->end_run(instance);
    return static_cast<LV2_Worker_Status>(status);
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

// ---- Option values, the same for every plugin.

struct HostOption {
    VocabId key;
    VocabId type;
    const void* value;
};

const int32_t sequence_size = HOST_SEQUENCE_SIZE;
const int32_t block_length = HOST_BLOCK_LENGTH;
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

const HostOption* find_option(LV2_URID key) {
    for (const HostOption& o : host_options) {
        if (o.key == key) return &o;
    }
    return nullptr;
}

// Instances and UI libraries whose code crashed: never freed or closed, since
// that would run their code again, and kept here so that what they hold is
// not mistaken for a leak of ours.
// Never destroyed, so they stay reachable until the process ends.
std::vector<LilvInstance*>& abandoned_instances = *new std::vector<LilvInstance*>;
std::vector<void*>& abandoned_libraries = *new std::vector<void*>;

// A plugin's or a UI's extension_data for a URI, as a step of the subject;
// null without the function, or when the step ended the process before,
// which `crashed` reports.
template <class Descriptor, class OnCrash>
const void* ask_extension_data(const char* subject, const Descriptor* descriptor, const char* uri,
                               const OnCrash& crashed) {
    if (descriptor == nullptr || descriptor->extension_data == nullptr) return nullptr;
    const void* data = nullptr;
    auto ask = [&] { data = descriptor->extension_data(uri); };
    const std::string step = "extension_data(<" + one_line(uri) + ">)";
    if (const char* how = run_step(subject, step.c_str(), ask)) {
        crashed(how, step.c_str());
        return nullptr;
    }
    return data;
}

struct FreeChars {
    void operator()(char* s) const { std::free(s); }
};

// The path of a binary, when its URI names a file on this machine: a file:
// URI without a host (or localhost) and with an absolute path. lilv and
// dlopen would take any other URI for a path relative to the working
// directory, so nothing else is ever opened.
std::optional<std::string> local_path(const char* uri) {
    if (uri == nullptr || std::strncmp(uri, "file:", 5) != 0) return std::nullopt;
    char* host = nullptr;
    const LilvString path(lilv_file_uri_parse(uri, &host));
    const LilvString host_owner(host);
    if (!path || path.get()[0] != '/') return std::nullopt;
    if (host != nullptr && *host != '\0' && std::strcmp(host, "localhost") != 0) return std::nullopt;
    return std::string(path.get());
}

// The plugin and UI libraries this process opened before its check began
// (see host_preload_group), each until a step of the check opens it too.
// Filled before any child is forked from this process.
std::vector<void*> preloaded;

// In the step that opened a library: when it is a preloaded one, the
// preload's reference goes, so that from here the library is unloaded as in a
// process that never preloaded it, when the last instance or UI that opened
// it is freed (its destructors then run in that step).
void take_over_preload(void* opened) {
    const auto found = std::find(preloaded.begin(), preloaded.end(), opened);
    if (opened == nullptr || found == preloaded.end()) return;
    preloaded.erase(found);
    dlclose(opened);
}

// The local files of a plugin's UIs, as a child of this process finds them.
// Looking here would load the plugin's data into the world the children are
// forked from, and lilv would say what it finds wrong with it to no one.
std::vector<std::string> ui_files(const LilvPlugin* plugin) {
    // The plugin's own check reports a file lilv must not read.
    if (plugin_data_refused(plugin)) return {};
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ends[0]);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        std::string files;
        const UIsPtr uis(lilv_plugin_get_uis(plugin));
        LILV_FOREACH (uis, i, uis.get()) {
            const LilvNode* binary = lilv_ui_get_binary_uri(lilv_uis_get(uis.get(), i));
            if (const std::optional<std::string> file = local_path(binary ? lilv_node_as_uri(binary) : nullptr)) {
                files += *file;
                files += '\0';
            }
        }
        const bool written = write(ends[1], files.data(), files.size()) == static_cast<ssize_t>(files.size());
        _exit(written ? 0 : 1);
    }
    close(ends[1]);
    std::string files;
    char buf[4096];
    ssize_t n = 0;
    while (pid > 0 && (n = read(ends[0], buf, sizeof buf)) != 0) {
        if (n > 0) files.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    close(ends[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<std::string> found;
    for (std::size_t at = 0; at < files.size();) {
        const std::size_t end = files.find('\0', at);
        found.push_back(files.substr(at, end - at));
        at = end + 1;
    }
    return found;
}

void print_crash(const std::string& subject, const char* how, const char* step) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s %s in %s; it is not called again\n", one_line(subject).c_str(), how,
                 one_line(step).c_str());
}

}  // namespace

int host_log_vprintf(LV2_Log_Handle, LV2_URID, const char* format, va_list args) noexcept {
    char* text = nullptr;
    if (vasprintf(&text, format, args) < 0) return 0;
    const std::unique_ptr<char, FreeChars> owner(text);
    char* rest = text;
    while (const char* line = strsep(&rest, "\n")) std::fprintf(stderr, "%s\n", one_line(line).c_str());
    return 0;
}

int host_log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int result = host_log_vprintf(handle, type, format, args);
    va_end(args);
    return result;
}

void host_install_crash_handler(bool in_process) { install_crash_handler(in_process); }

std::optional<std::string> host_library_file(const char* uri) { return local_path(uri); }

bool host_preload_group(const LilvPlugin* plugin, const std::string& library) {
    host_fill_fresh_memory();
    // As lilv opens it: its constructors run here, once for every child.
    void* opened = dlopen(library.c_str(), RTLD_NOW);
    if (opened == nullptr) return false;
    preloaded.push_back(opened);
    // As the UI checks open them, for the plugins of one library most often
    // share their UIs' libraries too.
    for (const std::string& file : ui_files(plugin)) {
        void* ui = dlopen(file.c_str(), RTLD_NOW);
        if (ui == nullptr) continue;
        if (std::find(preloaded.begin(), preloaded.end(), ui) != preloaded.end()) {
            dlclose(ui);
            continue;
        }
        preloaded.push_back(ui);
    }
    return crash_handlers_intact();
}

void host_begin_check(StepBoard* board, std::vector<SkippedStep> skips) { steps_begin(board, std::move(skips)); }

PluginHost::PluginHost(const World& world, const LilvPlugin* plugin, const char* uri, bool data_only)
    : world_(world), plugin_(plugin), uri_(uri), data_only_(data_only), subject_("Plugin <" + one_line(uri) + ">") {
    work_ = {&interfaces_, &instance_};
    schedule_ = {&work_, schedule_work};
    log_ = {this, host_log_printf, host_log_vprintf};
    make_path_ = {this, make_path};
    free_path_ = {this, free_path};
    resize_ = {this, resize_port};
    uri_map_ = {world.map(), uri_to_id};
    inline_display_ = {this, queue_draw};
    features_ = {{
        {URID__map, {LV2_URID__map, world.map()}},
        {URID__unmap, {LV2_URID__unmap, world.unmap()}},
        {WORK__schedule, {LV2_WORKER__schedule, &schedule_}},
        {LOG__log, {LV2_LOG__log, &log_}},
        {STATE__makePath, {LV2_STATE__makePath, &make_path_}},
        {STATE__freePath, {LV2_STATE__freePath, &free_path_}},
        {RSZ__resize, {LV2_RESIZE_PORT__resize, &resize_}},
        {OPTS__options, {LV2_OPTIONS__options, options_.data()}},
        {URI_MAP, {LV2_URI_MAP_URI, &uri_map_}},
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
        {IDISP__queue_draw, {NS_IDISP "queue_draw", &inline_display_}},
    }};
}

void PluginHost::release() {
    LilvInstance* instance = instance_;
    instance_ = nullptr;
    descriptor_ = nullptr;
    interfaces_ = {};
    free_instance(instance);
}

const LV2_Feature* PluginHost::feature(VocabId id) const {
    for (const HostFeature& f : features_) {
        if (f.id == id) return &f.feature;
    }
    return nullptr;
}

bool PluginHost::select_features() {
    std::size_t f = 0;
    bool bounded = false;
    if (const NodesPtr required{lilv_plugin_get_required_features(plugin_)}) {
        LILV_FOREACH (nodes, i, required.get()) {
            const LV2_URID id = world_.map_uri(lilv_node_as_uri(lilv_nodes_get(required.get(), i)));
            const LV2_Feature* record = feature(static_cast<VocabId>(id));
            if (record == nullptr) continue;
            selected_[f++] = record;
            if (id == BUFSZ__boundedBlockLength) bounded = true;
        }
    }
    selected_[f] = nullptr;
    assert(f <= MAX_FEATURES);
    return bounded;
}

// The required options, then the bounds a bounded block length implies.
void PluginHost::assemble_options(bool bounded) {
    std::size_t n_opts = 0;
    bool have_min = false;
    bool have_max = false;
    const auto append = [&](const HostOption& option) {
        options_[n_opts++] = {LV2_OPTIONS_INSTANCE, 0, option.key, sizeof(int32_t), option.type, option.value};
    };
    if (const NodesPtr values{lilv_plugin_get_value(plugin_, world_.node(OPTS__requiredOption))}) {
        LILV_FOREACH (nodes, i, values.get()) {
            const HostOption* option = find_option(world_.map_uri(lilv_node_as_uri(lilv_nodes_get(values.get(), i))));
            if (option == nullptr) continue;
            append(*option);
            have_min = have_min || option->key == BUFSZ__minBlockLength;
            have_max = have_max || option->key == BUFSZ__maxBlockLength;
        }
    }
    if (bounded && !have_min) append(*find_option(BUFSZ__minBlockLength));
    if (bounded && !have_max) append(*find_option(BUFSZ__maxBlockLength));
    options_[n_opts++] = {};
    assert(n_opts <= MAX_OPTIONS);
}

void PluginHost::note_crash(const std::string& subject, const char* how, const char* step) {
    print_crash(subject, how, step);
    if (!crashed_) crash_ = {subject, how, step, std::nullopt};
    crashed_ = true;
}

void PluginHost::crashed_in(const char* how, const char* step) { note_crash(subject_, how, step); }

void PluginHost::free_instance(LilvInstance* instance, const char* step) {
    if (instance == nullptr) return;
    if (crashed_) {
        abandoned_instances.push_back(instance);
        return;
    }
    auto free_it = [&] { lilv_instance_free(instance); };
    if (!call(step, free_it)) abandoned_instances.push_back(instance);
}

const void* PluginHost::extension_data(const char* uri) {
    if (crashed_) return nullptr;
    return ask_extension_data(subject_.c_str(), descriptor_, uri,
                              [&](const char* how, const char* step) { crashed_in(how, step); });
}

void PluginHost::fetch_interfaces() {
    interfaces_.worker = static_cast<const LV2_Worker_Interface*>(extension_data(LV2_WORKER__interface));
    interfaces_.inline_display = static_cast<const LV2_Inline_Display_Interface*>(extension_data(NS_IDISP "interface"));
    interfaces_.state = static_cast<const LV2_State_Interface*>(extension_data(LV2_STATE__interface));
    interfaces_.options = static_cast<const LV2_Options_Interface*>(extension_data(LV2_OPTIONS__interface));
}

// A plugin that asks for its default state gets it, whether it lists the
// feature as required or as optional. Work it schedules meanwhile runs at once.
void PluginHost::restore_default_state(LilvInstance* instance) {
    if (!lilv_plugin_has_feature(plugin_, world_.node(STATE__loadDefaultState))) return;
    const LilvNode* uri = lilv_plugin_get_uri(plugin_);
    lilv_world_load_resource(world_.get(), uri);
    // Reading the state is lilv's and sratom's work on the plugin's own data,
    // which a hostile bundle can make crash too.
    StatePtr state;
    auto read = [&] { state.reset(lilv_state_new_from_world(world_.get(), world_.map(), uri)); };
    if (!crashed_ && call("reading the default state", read) && state && !crashed_) {
        // Runs the plugin's restore, and any work it schedules.
        auto restore = [&] {
            lilv_state_restore(state.get(), instance, ignore_port_value, nullptr,
                               LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
        };
        call("the default state restore", restore);
    }
    lilv_world_unload_resource(world_.get(), uri);
}

void PluginHost::instantiate() {
    const LilvNode* library = lilv_plugin_get_library_uri(plugin_);
    const char* library_uri = library != nullptr ? lilv_node_as_uri(library) : nullptr;
    const std::optional<std::string> library_file = library_uri != nullptr ? local_path(library_uri) : std::nullopt;
    if (library_uri != nullptr && !library_file) {
        remote_binary_ = library_uri;
        return;
    }
    if (data_only_ || ports_withheld_) return;
    assemble_options(select_features());
    LilvInstance* instance = nullptr;
    const LilvPlugin* plugin = plugin_;
    const LV2_Feature* const* features = selected_.data();
    auto make = [&] {
        instance = lilv_plugin_instantiate(plugin, 48000.0, features);
        if (preloaded.empty() || !library_file) return;
        // The library lilv opened (and keeps open while the instance lives).
        void* opened = dlopen(library_file->c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (opened == nullptr) return;
        dlclose(opened);
        take_over_preload(opened);
    };
    if (!call("instantiation", make)) return;
    instance_ = instance;
    if (instance_ == nullptr) return;
    descriptor_ = lilv_instance_get_descriptor(instance_);
    fetch_interfaces();
    restore_default_state(instance_);
}

ExtensionAnswers PluginHost::ask_extensions() {
    ExtensionAnswers answers;
    answers.probe_answered = extension_data(PROBE_URI) != nullptr;
    const NodesPtr defined{
        lilv_world_find_nodes(world_.get(), nullptr, world_.node(RDF__type), world_.node(LV2__ExtensionData))};
    answers.any_defined = defined != nullptr;
    if (!defined) return answers;
    answers.declared.reset(lilv_plugin_get_extension_data(plugin_));
    if (!answers.declared) return answers;
    LILV_FOREACH (nodes, i, answers.declared.get()) {
        const LilvNode* extension = lilv_nodes_get(answers.declared.get(), i);
        DeclaredExtension d{extension, lilv_nodes_contains(defined.get(), extension), true};
        if (d.defined && instance_ != nullptr && !crashed_) {
            const char* uri = lilv_node_as_uri(extension);
            d.returned = uri != nullptr && extension_data(uri) != nullptr;
        }
        answers.extensions.push_back(d);
        if (!d.defined || !d.returned) break;
    }
    return answers;
}

// ---- UIs

UiSession::UiSession(PluginHost& host, const LilvUI* ui)
    : host_(host), ui_(ui), uri_(lilv_node_as_uri(lilv_ui_get_uri(ui))), subject_("UI <" + one_line(uri_) + ">") {
    const char* binary_uri = lilv_node_as_uri(lilv_ui_get_binary_uri(ui));
    open(binary_uri);
    if (descriptor_ == nullptr || crashed_) return;
    answers_.idle = static_cast<const LV2UI_Idle_Interface*>(extension_data(LV2_UI__idleInterface));
    answers_.show = static_cast<const LV2UI_Show_Interface*>(extension_data(LV2_UI__showInterface));
    answers_.resize = static_cast<const LV2UI_Resize*>(extension_data(LV2_UI__resize));
    answers_.probe_answered = extension_data(PROBE_URI) != nullptr;
}

void UiSession::crashed_in(const char* how, const char* step) {
    host_.note_crash(subject_, how, step);
    crashed_ = true;
}

template <class F>
bool UiSession::call(const char* step, F& fn) {
    if (const char* how = run_step(subject_.c_str(), step, fn)) {
        crashed_in(how, step);
        return false;
    }
    return true;
}

// A UI whose library cannot be opened, or that holds no descriptor for it, is
// reported on standard error; it is not the plugin's fault that this host
// cannot load it.
void UiSession::open(const char* binary_uri) {
    const std::optional<std::string> path = local_path(binary_uri);
    if (!path) {
        answers_.binary_fault = UiBinaryFault::NOT_LOCAL;
        answers_.binary_uri = binary_uri != nullptr ? binary_uri : "";
        return;
    }
    data_only_ = host_.data_only();
    if (data_only_) return;
    dlerror();
    void* handle = nullptr;
    const char* file = path->c_str();
    auto load = [&] {
        handle = dlopen(file, RTLD_NOW);  // runs the library's constructors
        take_over_preload(handle);
    };
    if (!call("loading its library", load)) return;
    handle_ = handle;
    if (handle_ == nullptr) {
        const char* error = dlerror();
        std::fprintf(stderr, "Unable to open UI library %s (%s)\n", one_line(*path).c_str(),
                     one_line(error != nullptr ? error : "").c_str());
        return;
    }
    const auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(handle_, "lv2ui_descriptor"));
    if (entry == nullptr) {
        std::fprintf(stderr, "Broken LV2 UI %s (no lv2ui_descriptor symbol found)\n", one_line(*path).c_str());
        return;
    }
    // The descriptor whose URI is the UI's, at whatever index; descriptors
    // without a URI cannot be the UI's and are passed over. A library that
    // never returns NULL is given up on.
    for (uint32_t index = 0;; ++index) {
        if (index == MAX_UI_DESCRIPTORS) {
            answers_.binary_fault = UiBinaryFault::ENDLESS_DESCRIPTORS;
            answers_.binary_uri = binary_uri;
            return;
        }
        const LV2UI_Descriptor* desc = nullptr;
        auto ask = [&] { desc = entry(index); };
        if (!call("lv2ui_descriptor", ask)) return;
        if (desc == nullptr) break;
        if (desc->URI != nullptr && std::strcmp(desc->URI, uri_) == 0) {
            descriptor_ = desc;
            return;
        }
    }
    std::fprintf(stderr, "Failed to find descriptor for <%s> in %s\n", one_line(uri_).c_str(), one_line(*path).c_str());
}

const void* UiSession::extension_data(const char* uri) {
    if (crashed_) return nullptr;
    return ask_extension_data(subject_.c_str(), descriptor_, uri,
                              [&](const char* how, const char* step) { crashed_in(how, step); });
}

UiSession::~UiSession() {
    void* handle = handle_;
    handle_ = nullptr;
    if (handle == nullptr) return;
    if (crashed_) {
        abandoned_libraries.push_back(handle);
        return;
    }
    auto close = [&] { dlclose(handle); };  // runs the library's destructors
    call("unloading its library", close);
}

void host_exit(int status) { exit_after_steps(status); }

}  // namespace vetter
