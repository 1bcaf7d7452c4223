// The minimal host in which each plugin is instantiated, and the one layer
// through which vetter calls into plugin and UI code. Every such call runs
// under the crash guard; after a crash the code is not called again. The
// host asks the plugin, before the checks run, everything a check judges.
#pragma once

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/worker/worker.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/subjects.h"
#include "crash_guard.h"
#include "run_observer.h"
#include "run_plan.h"
#include "world.h"

// The URI map is deprecated, but plugins that still ask for it are offered it.
#include <lv2/core/attributes.h>
LV2_DISABLE_DEPRECATION_WARNINGS
#include <lv2/uri-map/uri-map.h>
using UriMapFeature = LV2_URI_Map_Feature;
using UriMapCallbackData = LV2_URI_Map_Callback_Data;
LV2_RESTORE_WARNINGS

namespace vetter {

// Catches crash signals from now on; called once, before any plugin code
// runs. In a run that checks every URI itself a crash ends it, the subject
// and step named on standard error.
void host_install_crash_handler(bool in_process);

// The start of one URI's check: where its steps are marked, and those that
// ended the process in an earlier attempt, which are skipped.
void host_begin_check(StepBoard* board, std::vector<SkippedStep> skips);

// From now on fresh allocations in this process hold a fixed pattern instead
// of what earlier blocks left, so that a plugin reading memory it never wrote
// does the same in every run, whatever MALLOC_PERTURB_ says. For every child
// that checks a plugin: never in the process that forks the children, nor with
// --in-process, where a memory checker must see what was never written.
// (host_run.cpp)
void host_fill_fresh_memory();

// The file a binary's URI names, when it names one on this machine.
std::optional<std::string> host_library_file(const char* uri);

// In a process that forks the children checking the plugins of one library:
// opens the library as lilv does, and the libraries of the plugin's UIs as
// the UI checks do, with fresh memory filled, so that each child finds them
// loaded. The first step of a child's check that opens one of them (an
// instantiation, a UI's loading) takes it over. False when the plugin's
// library did not open, or constructors replaced the crash handlers.
bool host_preload_group(const LilvPlugin* plugin, const std::string& library);

// How the first call into the plugin's (or a UI's) code that did not return
// ended, and in which step.
struct CrashNote {
    std::string subject;          // "Plugin <uri>" or "UI <uri>"
    std::string how;              // "crashed with SIGSEGV", "was stopped after 60 seconds"
    std::string step;             // "instantiation", "extension_data(<uri>)"
    std::optional<RunPlace> run;  // a crash in the runs of --run: where
};

// The plugin with the URI given on the command line, hosted: the features
// and options it requires, its instance at 48000 Hz with its default state,
// and what it answers. The instance is freed with the host, unless its code
// crashed.
class PluginHost {
public:
    static constexpr std::size_t MAX_FEATURES = 20;
    static constexpr std::size_t MAX_OPTIONS = 7;

    // With `data_only` no library is opened (Options::data_only).
    PluginHost(const World& world, const LilvPlugin* plugin, const char* uri, bool data_only = false);
    ~PluginHost() { release(); }
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // The plugin's Turtle gives a port an index that lilv cannot hold, which
    // would crash lilv's loading of its ports: the plugin is never
    // instantiated, and no UI is shown a port.
    void withhold_ports() { ports_withheld_ = true; }
    bool ports_withheld() const { return ports_withheld_; }

    // Offers only what the plugin requires; a required feature the host
    // lacks is left out and instantiation is tried all the same. Then the
    // four interfaces, and the default state when the plugin asks for it.
    void instantiate();

    // extension_data for the probe URI and for each extension the plugin
    // declares, up to the first that is undefined or not returned.
    ExtensionAnswers ask_extensions();

    // Frees the instance now (its cleanup may crash too).
    void release();

    bool instantiated() const { return instance_ != nullptr; }
    // The plugin's lv2:binary when it is no local file, which was then never
    // opened.
    const std::optional<std::string>& remote_binary() const { return remote_binary_; }
    bool crashed() const { return crashed_; }
    const PluginInterfaces& interfaces() const { return interfaces_; }
    const char* uri() const { return uri_; }

    // Runs fresh instances of the plugin (made like the one under test, at
    // each of the plan's rates) over silence and noise at every block length
    // of the plan it accepts, shows every run() call to the observer, and
    // takes the state of an instance that ran through a save and restore:
    // the phases the plan plays, once per seed. Stops at a crash. Returns the
    // cost of run() in nanoseconds per sample, or a negative number when it
    // was not measured. Nothing runs without an instance or after a crash.
    // (host_run.cpp)
    double run(const RunPlan& plan, RunObserver& observer);

    // ---- For the UI sessions and the runs of --run.

    const World& world() const { return world_; }
    bool data_only() const { return data_only_; }
    const LilvPlugin* plugin() const { return plugin_; }
    // The instance under test, or null; what a UI with instance access gets.
    LilvInstance* instance() const { return crashed_ ? nullptr : instance_; }
    // A call into the plugin's code (or its UI's) ended its process before:
    // say so on standard error, and never call it again.
    void crashed_in(const char* how, const char* step);
    void note_crash(const std::string& subject, const char* how, const char* step);
    const CrashNote& crash() const { return crash_; }
    // The place in the runs of --run of the crash just noted.
    void crashed_at(const RunPlace& place) {
        if (crashed_ && !crash_.run) crash_.run = place;
    }
    // Runs a call into the plugin's code as a step; false when it was
    // skipped, having ended the process before, or when a call before it
    // crashed: from then on nothing of the plugin's is trusted.
    template <class F>
    bool call(const char* step, F& fn) {
        if (crashed_) return false;
        if (const char* how = run_step(subject_.c_str(), step, fn)) {
            crashed_in(how, step);
            return false;
        }
        return true;
    }
    // A fresh instance's default state, as the instance under test got it.
    void restore_default_state(LilvInstance* instance);
    // Frees an instance in the step named, or keeps it forever when the
    // plugin crashed before.
    void free_instance(LilvInstance* instance, const char* step = "cleanup");
    const LV2_Feature* const* selected_features() const { return selected_.data(); }
    const std::array<LV2_Options_Option, MAX_OPTIONS>& options() const { return options_; }
    const LV2_Feature* feature(VocabId id) const;

    // The worker's handle: what the instance under test has returned.
    struct Work {
        const PluginInterfaces* interfaces;
        LilvInstance* const* instance;
    };

private:
    struct HostFeature {
        VocabId id;
        LV2_Feature feature;
    };

    bool select_features();
    void assemble_options(bool bounded);
    void fetch_interfaces();
    const void* extension_data(const char* uri);

    const World& world_;
    const LilvPlugin* plugin_;
    const char* uri_;
    bool data_only_;
    bool ports_withheld_ = false;
    std::string subject_;
    CrashNote crash_;
    LilvInstance* instance_ = nullptr;
    const LV2_Descriptor* descriptor_ = nullptr;
    PluginInterfaces interfaces_;
    bool crashed_ = false;
    std::optional<std::string> remote_binary_;

    Work work_{};
    LV2_Worker_Schedule schedule_{};
    LV2_Log_Log log_{};
    LV2_State_Make_Path make_path_{};
    LV2_State_Free_Path free_path_{};
    LV2_Resize_Port_Resize resize_{};
    UriMapFeature uri_map_{};
    LV2_Inline_Display inline_display_{};
    std::array<HostFeature, 20> features_{};
    std::array<LV2_Options_Option, MAX_OPTIONS> options_{};
    std::array<const LV2_Feature*, MAX_FEATURES + 1> selected_{};
};

// One UI of the plugin, its library open for as long as the session lives:
// the library is loaded, the descriptor with the UI's URI found, and its
// interfaces and the probe asked. A library that cannot be opened, or that
// holds no descriptor for the UI, is reported on standard error; a binary
// that is no local file is never opened, and the descriptors are asked for
// up to MAX_UI_DESCRIPTORS: both are the UI's faults, which its answers hold.
class UiSession {
public:
    UiSession(PluginHost& host, const LilvUI* ui);
    ~UiSession();
    UiSession(const UiSession&) = delete;
    UiSession& operator=(const UiSession&) = delete;

    // The descriptor was found (or, judging data only, would have been); the
    // answers hold.
    bool ready() const { return (descriptor_ != nullptr || data_only_) && !crashed_; }
    // The library was given up on through the UI's own fault; the answers
    // say why.
    bool faulted() const { return answers_.binary_fault != UiBinaryFault::NONE; }
    // The UI's code crashed; the crash has been reported.
    bool crashed() const { return crashed_; }
    const UiAnswers& answers() const { return answers_; }

    // Opens the UI through suil in an X window of the host's own, on the
    // display the run uses, with the plugin's instance behind it: the
    // features it declares that the host has, port_event for every control
    // port (default, minimum and maximum) and an atom message on atom ports,
    // about 200 ms of idle, show and hide, cleanup. Every call into its
    // code is a step; the UI is not called again after one that did not
    // return. Returns what it saw. (host_ui.cpp)
    UiRunSeen open_and_drive();

private:
    void open(const char* binary_uri);
    const void* extension_data(const char* uri);
    void crashed_in(const char* how, const char* step);
    template <class F>
    bool call(const char* step, F& fn);
    // A step of the UI's run: false, and how it ended kept, when it ended
    // the process before.
    template <class F>
    bool run_step_seen(const std::string& step, F& fn, UiRunSeen& seen);

    PluginHost& host_;
    const LilvUI* ui_;
    const char* uri_;
    std::string subject_;
    void* handle_ = nullptr;
    bool data_only_ = false;
    const LV2UI_Descriptor* descriptor_ = nullptr;
    bool crashed_ = false;
    UiAnswers answers_;
};

// The X display the UIs of --open-ui open on is the one DISPLAY names; when
// there is none, the reason, which each UI is then reported not opened for.
// Set once, before any URI is checked.
void host_ui_display_problem(std::string problem);

// Ends the process with the status. Library destructors run on the way out,
// those of plugins whose code crashed among them; should one crash, the
// process still ends with this status.
[[noreturn]] void host_exit(int status);

}  // namespace vetter
