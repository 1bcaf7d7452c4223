// Opening a UI (--open-ui): suil hosts it in an X window of our own, or a Gtk
// or Qt5 UI in a Gtk2 window of the module libvetter_gtk2_host.so, with the
// plugin's instance behind it, and every call into its code is a step.
// What the UI does through the host's functions is kept for the UI Run
// checks.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <suil/suil.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtk2_host.h"
#include "host.h"
#include "host_functions.h"
#include "lilv_ptr.h"
#include "run_stimulus.h"

namespace vetter {

namespace {

std::string& display_problem = *new std::string;

constexpr int IDLE_FRAMES = 10;  // about 200 ms
constexpr int SHOWN_FRAMES = 3;
constexpr auto FRAME = std::chrono::milliseconds(20);
constexpr int MAX_SIZE = 16384;
constexpr unsigned PARENT_WIDTH = 640;
constexpr unsigned PARENT_HEIGHT = 480;

// A port as the UI's writes are judged against it.
struct UiPort {
    enum class Kind { CONTROL, ATOM, OTHER };
    std::string symbol;
    Kind kind = Kind::OTHER;
    bool input = false;
    std::optional<float> dflt;
    std::optional<float> min;
    std::optional<float> max;
};

std::optional<float> number_of(const LilvNode* node, float scale) {
    if (node == nullptr || !(lilv_node_is_float(node) || lilv_node_is_int(node))) return std::nullopt;
    return lilv_node_as_float(node) * scale;
}

std::vector<UiPort> gather_ports(const World& world, const LilvPlugin* plugin) {
    std::vector<UiPort> ports;
    const uint32_t n = lilv_plugin_get_num_ports(plugin);
    ports.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        UiPort& p = ports.emplace_back();
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (port == nullptr) continue;
        const char* symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        p.symbol = symbol != nullptr ? symbol : "";
        p.input = lilv_port_is_a(plugin, port, world.node(LV2__InputPort));
        if (lilv_port_is_a(plugin, port, world.node(LV2__ControlPort))) {
            p.kind = UiPort::Kind::CONTROL;
        } else if (lilv_port_is_a(plugin, port, world.node(ATOM__AtomPort))) {
            p.kind = UiPort::Kind::ATOM;
        }
        if (p.kind != UiPort::Kind::CONTROL) continue;
        const float scale = lilv_port_has_property(plugin, port, world.node(LV2__sampleRate)) ? 48000.0F : 1.0F;
        LilvNode* def = nullptr;
        LilvNode* min = nullptr;
        LilvNode* max = nullptr;
        lilv_port_get_range(plugin, port, &def, &min, &max);
        const NodePtr owned_def(def);
        const NodePtr owned_min(min);
        const NodePtr owned_max(max);
        p.dflt = number_of(def, 1.0F);  // lv2:sampleRate scales the bounds alone
        p.min = number_of(min, scale);
        p.max = number_of(max, scale);
    }
    return ports;
}

void keep_first(Detail& slot, std::string text) {
    if (!slot) slot = std::move(text);
}

// What the UI is connected to. Its functions run inside the UI's code, so
// nothing may leave them by an exception.
struct UiController {
    const World* world = nullptr;
    std::vector<UiPort> ports;
    UiRunSeen* seen = nullptr;
    // The step the host is in, named in what the UI writes or asks for then.
    // The UI's own threads read it too: it points at a name kept as long as
    // the controller, or is null between steps.
    std::atomic<const std::string*> step{nullptr};

    // ", in idle": where a write came, or nothing between steps.
    std::string in_step() const {
        const std::string* name = step.load();
        return name != nullptr ? ", in " + *name : std::string();
    }

    std::string port_text(uint32_t index) const {
        return "port " + std::to_string(index) + " (" + ports[index].symbol + ")";
    }

    bool known(uint32_t index, const char* what) {
        if (index < ports.size()) return true;
        keep_first(seen->bad_index, std::string(what) + " " + std::to_string(index) + ", the plugin has " +
                                        std::to_string(ports.size()) + " ports" + in_step());
        return false;
    }

    std::string protocol_text(uint32_t protocol) const {
        if (protocol == 0) return "protocol 0";
        const LV2_URID_Unmap* unmap = world->unmap();
        const char* uri = unmap->unmap(unmap->handle, protocol);
        std::string text;
        if (uri != nullptr) {
            text.push_back('<');
            text += uri;
            text.push_back('>');
        } else {
            text = "protocol ";
            text += std::to_string(protocol);
        }
        return text;
    }

    void write(uint32_t index, uint32_t size, uint32_t protocol, const void* buffer) {
        if (!known(index, "write_function() to port")) return;
        const UiPort& port = ports[index];
        const bool is_float = protocol == 0 || protocol == UI__floatProtocol;
        const bool is_atom = protocol == ATOM__atomTransfer || protocol == ATOM__eventTransfer;
        const bool takes = port.input && ((is_float && port.kind == UiPort::Kind::CONTROL && size == sizeof(float)) ||
                                          (is_atom && port.kind == UiPort::Kind::ATOM));
        if (!takes) {
            const char* kind = port.kind == UiPort::Kind::CONTROL ? "control"
                               : port.kind == UiPort::Kind::ATOM  ? "atom"
                                                                  : "neither control nor atom";
            std::string text = protocol_text(protocol) + " with " + std::to_string(size) + " bytes to " +
                               port_text(index) + ": " + kind + (port.input ? " input" : " output") + in_step();
            keep_first(seen->bad_protocol, std::move(text));
            return;
        }
        if (!is_float || buffer == nullptr) return;
        float value = 0.0F;
        std::memcpy(&value, buffer, sizeof value);
        const bool below = port.min && !(value >= *port.min);
        const bool above = port.max && !(value <= *port.max);
        if (!std::isnan(value) && !below && !above) return;
        std::string text = control_value_text(value) + " to " + port_text(index) + ", whose bounds are " +
                           (port.min ? control_value_text(*port.min) : "none") + " to " +
                           (port.max ? control_value_text(*port.max) : "none") + in_step();
        keep_first(seen->out_of_bounds, std::move(text));
    }

    uint32_t index_of(const char* symbol) const {
        if (symbol == nullptr) return LV2UI_INVALID_PORT_INDEX;
        for (uint32_t i = 0; i < ports.size(); ++i) {
            if (ports[i].symbol == symbol) return i;
        }
        return LV2UI_INVALID_PORT_INDEX;
    }

    void resize(int width, int height) {
        if (width >= 1 && height >= 1 && width <= MAX_SIZE && height <= MAX_SIZE) return;
        keep_first(seen->bad_resize, std::to_string(width) + " x " + std::to_string(height) + in_step());
    }
};

void write_port(SuilController controller, uint32_t index, uint32_t size, uint32_t protocol,
                const void* buffer) noexcept {
    try {
        static_cast<UiController*>(controller)->write(index, size, protocol, buffer);
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the write goes unjudged
    }
}

uint32_t port_index(SuilController controller, const char* symbol) noexcept {
    return static_cast<const UiController*>(controller)->index_of(symbol);
}

void touch_port(SuilController controller, uint32_t index, bool) noexcept {
    try {
        static_cast<UiController*>(controller)->known(index, "touch() of port");
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the touch goes unjudged
    }
}

int resize_parent(LV2UI_Feature_Handle handle, int width, int height) noexcept {
    try {
        static_cast<UiController*>(handle)->resize(width, height);
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the request goes unjudged
    }
    return 0;
}

LV2UI_Request_Value_Status request_value(LV2UI_Feature_Handle, LV2_URID, LV2_URID, const LV2_Feature* const*) noexcept {
    return LV2UI_REQUEST_VALUE_ERR_UNSUPPORTED;
}

// Errors on our own connection (a window of the UI's gone between two of our
// requests) are no reason to end the process, as Xlib's default handler
// does. The handler is the process's, so it is ours only while we talk.
int ignore_x_error(Display*, XErrorEvent*) noexcept { return 0; }

class QuietXErrors {
public:
    explicit QuietXErrors(Display* display) : display_(display), before_(XSetErrorHandler(ignore_x_error)) {}
    ~QuietXErrors() {
        XSync(display_, False);
        XSetErrorHandler(before_);
    }
    QuietXErrors(const QuietXErrors&) = delete;
    QuietXErrors& operator=(const QuietXErrors&) = delete;

private:
    Display* display_;
    XErrorHandler before_;
};

// The window the UI is put into, on a connection of our own: one made here,
// or the Gtk2 host's window, whose X id is given.
class ParentWindow {
public:
    explicit ParentWindow(Window adopted = None) : owned_(adopted == None), window_(adopted) {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr || !owned_) return;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, PARENT_WIDTH, PARENT_HEIGHT, 0,
                                      BlackPixel(display_, screen), WhitePixel(display_, screen));
        XStoreName(display_, window_, "vetter");
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~ParentWindow() {
        if (display_ == nullptr) return;
        if (owned_) {
            const QuietXErrors quiet(display_);  // the UI's windows below ours may be gone already
            XDestroyWindow(display_, window_);
        }
        XCloseDisplay(display_);
    }
    ParentWindow(const ParentWindow&) = delete;
    ParentWindow& operator=(const ParentWindow&) = delete;

    bool open() const { return display_ != nullptr; }
    Window window() const { return window_; }

    // Events for our window are read and dropped, as a host's loop would.
    void pump() {
        const QuietXErrors quiet(display_);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
        }
    }

    // Windows below ours that are still mapped, and top-level windows of
    // this process that are.
    unsigned mapped_windows() {
        const QuietXErrors quiet(display_);
        XSync(display_, False);
        unsigned n = count_mapped(window_, false);
        n += count_own_top_levels();
        return n;
    }

private:
    bool is_mapped(Window w) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display_, w, &attributes) != 0 && attributes.map_state != IsUnmapped;
    }

    unsigned count_mapped(Window w, bool self) {
        unsigned n = self && is_mapped(w) ? 1 : 0;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, w, &root, &parent, &children, &count) == 0) return n;
        for (unsigned i = 0; i < count; ++i) n += count_mapped(children[i], true);
        if (children != nullptr) XFree(children);
        return n;
    }

    unsigned count_own_top_levels() {
        const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
        if (pid_atom == None) return 0;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return 0;
        unsigned n = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] != window_ && owned_by_us(children[i], pid_atom) && is_mapped(children[i])) ++n;
        }
        if (children != nullptr) XFree(children);
        return n;
    }

    bool owned_by_us(Window w, Atom pid_atom) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) != Success) {
            return false;
        }
        bool ours = false;
        if (data != nullptr && format == 32 && items == 1) {
            ours = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == getpid();
        }
        if (data != nullptr) XFree(data);
        return ours;
    }

    bool owned_;
    Display* display_ = nullptr;
    Window window_;
};

// The Gtk2 host module: beside the binary (the build tree), or where it is
// installed relative to it. Loaded once for the process; null, with why.
const VetterGtk2HostApi* gtk2_host(std::string& why) {
    static std::string problem;
    static const VetterGtk2HostApi* const api = []() -> const VetterGtk2HostApi* {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) {
            problem = "the folder of the vetter binary is unknown";
            return nullptr;
        }
        exe[n] = '\0';
        std::string dir(exe);
        dir.erase(dir.find_last_of('/') + 1);
        constexpr const char* NAME = "libvetter_gtk2_host.so";
        std::string path = dir + NAME;
        if (access(path.c_str(), F_OK) != 0) path = dir + VETTER_GTK2_HOST_DIR "/" + NAME;
        if (access(path.c_str(), F_OK) != 0) {
            problem = std::string(NAME) + " is not installed beside vetter";
            return nullptr;
        }
        dlerror();
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* error = dlerror();
            problem = std::string(NAME) + " cannot be loaded (" + (error != nullptr ? error : "") + ")";
            return nullptr;
        }
        const auto entry = reinterpret_cast<const VetterGtk2HostApi* (*)()>(dlsym(module, VETTER_GTK2_HOST_API));
        if (entry == nullptr) {
            problem = std::string(NAME) + " has no " + VETTER_GTK2_HOST_API;
            return nullptr;
        }
        return entry();
    }();
    if (api == nullptr) why = problem;
    return api;
}

// A window of the Gtk2 host, closed only on purpose: closing it destroys the
// UI's widget, which runs the UI's code.
class GtkHostWindow {
public:
    GtkHostWindow(const VetterGtk2HostApi& api, std::string& why) : api_(api) {
        const char* problem = "";
        host_ = api_.open(&problem);
        if (host_ == nullptr) why = problem;
    }
    GtkHostWindow(const GtkHostWindow&) = delete;
    GtkHostWindow& operator=(const GtkHostWindow&) = delete;
    ~GtkHostWindow() = default;

    bool open() const { return host_ != nullptr; }
    void* container() const { return api_.container(host_); }
    Window window() const { return api_.xid(host_); }
    void embed(void* widget) { api_.embed(host_, widget); }
    void frame() {
        if (host_ != nullptr) api_.frame(host_);
    }
    void close() {
        if (host_ != nullptr) api_.close(host_);
        host_ = nullptr;
    }

private:
    const VetterGtk2HostApi& api_;
    VetterGtk2Host* host_ = nullptr;
};

// An atom:Object of a type of our own and no properties: every UI that reads
// messages on an atom port must take one it does not know.
struct AtomMessage {
    LV2_Atom_Object object;
};

// The URIs a UI lists with a predicate.
std::vector<std::string> listed(const World& world, const LilvUI* ui, VocabId predicate) {
    std::vector<std::string> uris;
    const NodesPtr nodes(lilv_world_find_nodes(world.get(), lilv_ui_get_uri(ui), world.node(predicate), nullptr));
    if (!nodes) return uris;
    LILV_FOREACH (nodes, i, nodes.get()) {
        if (const char* uri = lilv_node_as_uri(lilv_nodes_get(nodes.get(), i))) uris.emplace_back(uri);
    }
    return uris;
}

// The features a UI requires and those it can use, read once.
struct DeclaredFeatures {
    std::vector<std::string> required;
    std::vector<std::string> optional;

    DeclaredFeatures(const World& world, const LilvUI* ui)
        : required(listed(world, ui, LV2__requiredFeature)), optional(listed(world, ui, LV2__optionalFeature)) {}

    bool has(const char* feature) const {
        const auto named = [feature](const std::string& uri) { return uri == feature; };
        return std::ranges::any_of(required, named) || std::ranges::any_of(optional, named);
    }
};

// A required feature of the UI's that this host does not offer, or nothing.
Detail lacked_feature(const DeclaredFeatures& declared, const std::vector<const LV2_Feature*>& offered) {
    for (const std::string& uri : declared.required) {
        bool found = false;
        for (const LV2_Feature* f : offered) {
            if (f != nullptr && uri == f->URI) found = true;
        }
        // suil supplies these itself.
        for (const char* own : {LV2_UI__portMap, LV2_UI__portSubscribe, LV2_UI__touch, LV2_UI__idleInterface}) {
            if (uri == own) found = true;
        }
        if (!found) return uri;
    }
    return std::nullopt;
}

// "ui:parent, urid:map": the features offered, by their short names.
std::string offered_text(const std::vector<const LV2_Feature*>& features) {
    std::string text;
    for (const LV2_Feature* f : features) {
        if (f == nullptr) continue;
        const std::string_view uri = f->URI;
        const std::size_t cut = uri.find_last_of("#/");
        if (!text.empty()) text += ", ";
        text += cut == std::string_view::npos ? uri : uri.substr(cut + 1);
    }
    return text;
}

std::string class_list(const LilvUI* ui) {
    std::string text;
    const LilvNodes* classes = lilv_ui_get_classes(ui);
    LILV_FOREACH (nodes, i, classes) {
        const char* uri = lilv_node_as_uri(lilv_nodes_get(classes, i));
        if (uri == nullptr) continue;
        if (!text.empty()) text += ", ";
        text += "<" + std::string(uri) + ">";
    }
    return text.empty() ? "an untyped UI" : text;
}

}  // namespace

void host_ui_display_problem(std::string problem) { display_problem = std::move(problem); }

template <class F>
bool UiSession::run_step_seen(const std::string& step, F& fn, UiRunSeen& seen) {
    if (const char* how = run_step(subject_.c_str(), step.c_str(), fn)) {
        crashed_in(how, step.c_str());
        keep_first(seen.stopped, std::string(how) + " in " + step);
        return false;
    }
    return true;
}

UiRunSeen UiSession::open_and_drive() {
    UiRunSeen seen;
    const World& world = host_.world();
    if (!display_problem.empty()) {
        seen.not_opened = display_problem;
        return seen;
    }
    // An X11 window when suil can embed the UI in one, else a Gtk2 one.
    const LilvNode* ui_type = nullptr;
    const auto supported = [&](const char* container) {
        const NodePtr host_type(lilv_new_uri(world.get(), container));
        return lilv_ui_is_supported(ui_, suil_ui_supported, host_type.get(), &ui_type) != 0 && ui_type != nullptr;
    };
    const bool in_gtk = !supported(LV2_UI__X11UI);
    if (in_gtk && !supported(LV2_UI__GtkUI)) {
        seen.not_opened = "suil cannot embed " + class_list(ui_) + " in an X11 or a Gtk2 window";
        return seen;
    }
    // suil's Qt5-in-Gtk2 wrapper makes no QApplication, and Qt aborts a
    // widget made without one: the host has to make it, and this one has
    // no Qt of its own.
    if (in_gtk && std::strcmp(lilv_node_as_uri(ui_type), LV2_UI__Qt5UI) == 0) {
        seen.not_opened = "suil embeds <" LV2_UI__Qt5UI "> in a Gtk2 window only in a host that made a QApplication";
        return seen;
    }
    const char* container_type = in_gtk ? LV2_UI__GtkUI : LV2_UI__X11UI;
    // A UI of a toolkit that cannot be embedded is named as such even after
    // a crash: that is why it is never opened.
    if (host_.crashed() || crashed_) {
        seen.not_opened = "the code of the plugin or of its UI crashed before";
        return seen;
    }
    const char* type_uri = lilv_node_as_uri(ui_type);
    const LilvString bundle_path(lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_bundle_uri(ui_)), nullptr));
    const char* binary_uri = lilv_node_as_uri(lilv_ui_get_binary_uri(ui_));
    const LilvString binary_path(binary_uri != nullptr ? lilv_file_uri_parse(binary_uri, nullptr) : nullptr);
    if (!bundle_path || !binary_path) {
        seen.not_opened = "its bundle or binary has no local path";
        return seen;
    }

    static const bool threads = XInitThreads() != 0;
    (void)threads;
    std::optional<GtkHostWindow> gtk_window;
    if (in_gtk) {
        std::string why;
        const VetterGtk2HostApi* api = gtk2_host(why);
        if (api != nullptr) gtk_window.emplace(*api, why);
        if (!gtk_window || !gtk_window->open()) {
            seen.not_opened = "the Gtk2 host cannot open a window: " + why;
            return seen;
        }
    }
    ParentWindow parent(gtk_window ? gtk_window->window() : None);
    if (!parent.open()) {
        const char* name = std::getenv("DISPLAY");
        seen.not_opened = std::string("no X server answers at DISPLAY=") + (name != nullptr ? name : "");
        return seen;
    }

    // The names of the steps taken, which the controller points at; made
    // before it, they outlive it.
    std::deque<std::string> step_names;
    UiController controller;
    controller.world = &world;
    if (!host_.ports_withheld()) controller.ports = gather_ports(world, host_.plugin());
    controller.seen = &seen;

    // The features: what the UI declares among those this host has, and
    // always the window it is embedded in.
    LilvInstance* instance = host_.instance();
    LV2_Log_Log log{nullptr, host_log_printf, host_log_vprintf};
    LV2UI_Resize resize{&controller, resize_parent};
    LV2UI_Request_Value request{&controller, request_value};
    LV2_Extension_Data_Feature data_access{nullptr};
    const float sample_rate = 48000.0F;
    const float update_rate = 25.0F;
    const float scale_factor = 1.0F;
    const LV2_Options_Option options[] = {
        {LV2_OPTIONS_INSTANCE, 0, PARAM__sampleRate, sizeof(float), ATOM__Float, &sample_rate},
        {LV2_OPTIONS_INSTANCE, 0, UI__updateRate, sizeof(float), ATOM__Float, &update_rate},
        {LV2_OPTIONS_INSTANCE, 0, UI__scaleFactor, sizeof(float), ATOM__Float, &scale_factor},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    // The parent feature's data is the X window's XID itself, as a pointer,
    // or the Gtk2 window.
    const LV2_Feature parent_feature{
        LV2_UI__parent, gtk_window ? gtk_window->container()
                                   : reinterpret_cast<void*>(parent.window())};  // NOLINT(performance-no-int-to-ptr)
    const LV2_Feature map_feature{LV2_URID__map, world.map()};
    const LV2_Feature unmap_feature{LV2_URID__unmap, world.unmap()};
    const LV2_Feature log_feature{LV2_LOG__log, &log};
    const LV2_Feature options_feature{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)};
    const LV2_Feature resize_feature{LV2_UI__resize, &resize};
    const LV2_Feature request_feature{LV2_UI__requestValue, &request};
    const LV2_Feature idle_feature{LV2_UI__idleInterface, nullptr};
    LV2_Feature instance_feature{LV2_INSTANCE_ACCESS_URI, nullptr};
    LV2_Feature data_feature{LV2_DATA_ACCESS_URI, &data_access};
    // An X11 UI cannot do without the window; a widget of a toolkit is
    // put into it by the host, so the window is offered when asked for.
    const DeclaredFeatures declared(world, ui_);
    std::vector<const LV2_Feature*> features;
    if (!in_gtk || declared.has(LV2_UI__parent)) features.push_back(&parent_feature);
    for (const LV2_Feature* f : {&map_feature, &unmap_feature, &log_feature, &options_feature, &resize_feature,
                                 &request_feature, &idle_feature}) {
        if (declared.has(f->URI)) features.push_back(f);
    }
    // The plugin's instance is there for a UI that asks, unless its code crashed.
    if (instance != nullptr && declared.has(LV2_INSTANCE_ACCESS_URI)) {
        instance_feature.data = lilv_instance_get_handle(instance);
        features.push_back(&instance_feature);
    }
    if (instance != nullptr && declared.has(LV2_DATA_ACCESS_URI)) {
        data_access.data_access = lilv_instance_get_descriptor(instance)->extension_data;
        features.push_back(&data_feature);
    }
    const Detail lacked = lacked_feature(declared, features);
    features.push_back(nullptr);

    // A step; what the UI writes or asks for meanwhile names it.
    const auto step = [&](const std::string& name, const std::string& said, auto& fn) {
        controller.step = &step_names.emplace_back(said);
        const bool ran = run_step_seen(name, fn, seen);
        controller.step = nullptr;
        return ran;
    };

    SuilHost* suil_host = suil_host_new(write_port, port_index, nullptr, nullptr);
    suil_host_set_touch_func(suil_host, touch_port);
    SuilInstance* ui = nullptr;
    const char* plugin_uri = lilv_node_as_uri(lilv_plugin_get_uri(host_.plugin()));
    auto make = [&] {
        ui = suil_instance_new(suil_host, &controller, container_type, plugin_uri, uri_, type_uri, bundle_path.get(),
                               binary_path.get(), features.data());
    };
    // The step names what the UI was offered: a UI that uses a feature it
    // does not declare crashes here in a host that offers only those.
    if (!step("instantiation, offered " + offered_text(features), "instantiation", make)) return seen;
    if (ui == nullptr) {
        if (lacked) {
            seen.not_opened = "it requires <" + *lacked + ">, which this host does not offer";
        } else {
            seen.not_instantiated = "suil_instance_new() returned no instance";
        }
        if (gtk_window) gtk_window->close();  // empty
        suil_host_free(suil_host);
        return seen;
    }
    void* widget = suil_instance_get_widget(ui);
    seen.no_widget = widget == nullptr;
    bool alive = true;
    if (gtk_window && widget != nullptr) {
        auto put = [&] { gtk_window->embed(widget); };  // the widget's own handlers run
        alive = step("embedding its widget", "embedding its widget", put);
    }

    const auto event = [&](uint32_t index, const std::string& what, uint32_t size, uint32_t protocol,
                           const void* buffer) {
        if (!alive) return;
        auto send = [&] { suil_instance_port_event(ui, index, size, protocol, buffer); };
        const std::string name =
            "port_event(" + std::to_string(index) + " " + controller.ports[index].symbol + ", " + what + ")";
        alive = step(name, name, send);
    };
    for (uint32_t i = 0; i < controller.ports.size() && alive; ++i) {
        const UiPort& port = controller.ports[i];
        if (port.kind == UiPort::Kind::CONTROL) {
            for (const std::optional<float>& value : {port.dflt, port.min, port.max}) {
                if (!value) continue;
                const float v = *value;
                event(i, control_value_text(v), sizeof v, 0, &v);
            }
        } else if (port.kind == UiPort::Kind::ATOM) {
            AtomMessage message{};
            message.object.atom.size = sizeof(LV2_Atom_Object_Body);
            message.object.atom.type = ATOM__Object;
            message.object.body.otype = world.map_uri(PROBE_URI);
            event(i, "atom message", sizeof message, ATOM__eventTransfer, &message);
        }
    }

    LV2UI_Handle handle = suil_instance_get_handle(ui);
    const LV2UI_Idle_Interface* idle = answers_.idle;
    bool closed = false;
    // A frame is one step, the wait included: the UI's own threads run
    // meanwhile, and what ends the process then is the frame's.
    const auto frames = [&](int n) {
        for (int frame = 0; frame < n && alive; ++frame) {
            const bool ticks = idle != nullptr && idle->idle != nullptr && !closed;
            int result = 0;
            auto tick = [&] {
                if (ticks) result = idle->idle(handle);
                if (gtk_window) gtk_window->frame();
                parent.pump();
                std::this_thread::sleep_for(FRAME);
            };
            const std::string name = ticks ? "idle" : "the UI's own loop";
            alive = step(name, name, tick);
            if (alive && result != 0) {
                keep_first(seen.idle_closed, "it returned " + std::to_string(result));
                closed = true;
            }
        }
    };
    frames(IDLE_FRAMES);
    const LV2UI_Show_Interface* show = answers_.show;
    if (alive && show != nullptr && show->show != nullptr && show->hide != nullptr) {
        auto show_it = [&] { show->show(handle); };
        alive = step("show", "show", show_it);
        frames(SHOWN_FRAMES);
        auto hide_it = [&] { show->hide(handle); };
        if (alive) alive = step("hide", "hide", hide_it);
    }
    if (!alive) return seen;  // its code is not called again, its cleanup neither
    // A host of widgets destroys the UI's widget before its cleanup.
    auto clean = [&] {
        if (gtk_window) gtk_window->close();
        suil_instance_free(ui);
        std::this_thread::sleep_for(FRAME);  // what its threads still do
        parent.pump();
    };
    if (!step("cleanup", "cleanup", clean)) return seen;
    suil_host_free(suil_host);
    if (const unsigned n = parent.mapped_windows(); n > 0) {
        seen.still_mapped = std::to_string(n) + (n == 1 ? " window" : " windows");
    }
    return seen;
}

}  // namespace vetter
