// The run state that every check receives and every host feature hands to
// plugins as its handle, the command line that fills it, and the driver.
#pragma once

#include "vocab.h"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A URI of our own that names no extension: every extension_data function
// must answer it with null.
inline constexpr const char* PROBE_URI = "https://vetter-lv2.org/lv2/vetter#dummy";

enum Level : uint32_t {
    LEVEL_NOTE = 2,
    LEVEL_WARN = 4,
    LEVEL_FAIL = 8,
    LEVEL_PASS = 16,
};

// The form of the report: the text listing, or one document for machines.
enum class ReportFormat { TEXT, JSON, JUNIT, SARIF };

// One whitelist rule; null patterns match everything. Both strings are
// borrowed from the argument vector.
struct WhitelistRule {
    const char* uri_pattern;
    const char* test_pattern;
};

union RangeValue {
    float f32;
    double f64;
    int64_t i64;
};
static_assert(sizeof(RangeValue) == 8);

using Detail = std::optional<std::string>;

struct PortCache;  // checks/port.h

struct RunState {
    LilvWorld* world = nullptr;
    const char* plugin_uri = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    const LV2_Descriptor* descriptor = nullptr;
    const LV2UI_Descriptor* ui_descriptor = nullptr;
    const LilvPort* port = nullptr;
    const LilvNode* parameter = nullptr;
    const LilvUI* ui = nullptr;
    const char* ui_uri = nullptr;
    LV2_URID_Map* map = nullptr;
    LV2_URID_Unmap* unmap = nullptr;
    const LilvNodes* writables = nullptr;  // owned by run_plugin_checks
    const LilvNodes* readables = nullptr;  // owned by run_plugin_checks
    const LV2_Worker_Interface* work_iface = nullptr;
    const LV2_Inline_Display_Interface* idisp_iface = nullptr;
    const LV2_State_Interface* state_iface = nullptr;
    const LV2_Options_Interface* opts_iface = nullptr;
    const LV2UI_Idle_Interface* ui_idle_iface = nullptr;
    const LV2UI_Show_Interface* ui_show_iface = nullptr;
    const LV2UI_Resize* ui_resize_iface = nullptr;
    RangeValue min{};
    RangeValue max{};
    RangeValue dflt{};
    uint32_t show_mask = LEVEL_WARN | LEVEL_FAIL;
    uint32_t error_mask = LEVEL_FAIL;
    bool pack = true;
    Detail* detail_slot = nullptr;
    std::vector<std::string> include_dirs;   // each ends in '/'
    std::vector<WhitelistRule> whitelist;    // newest rule first
    bool atty = false;
    bool debug = false;
    bool quiet = false;
    // --jobs: check each URI in a child process, this many at a time
    // (0: one per core); negative: in this process.
    int jobs = -1;
    // A call into the plugin's code (or the current UI's) crashed: it is
    // never called again, and the plugin URI fails.
    bool crashed = false;
    bool ui_crashed = false;
    unsigned timeout_s = 60;  // --timeout, for children
    bool run = false;         // --run: the runtime table
    ReportFormat format = ReportFormat::TEXT;  // --format
    const char* output_path = nullptr;         // --output, borrowed; null: standard output
    std::array<LilvNode*, VOCAB_SIZE> vocab_nodes{};
    const PortCache* port_cache = nullptr;  // the current plugin's, during its port loop

    // The vocabulary node of a term; lent, never freed by callers.
    const LilvNode* node(VocabId id) const { return vocab_nodes[id]; }
};

// Crash recovery. Runs fn(arg) with the recovery point armed and returns 0,
// or, when a crash signal arrives while it runs, the signal's number; the
// process then resumes here with the signal mask restored. Nothing between
// this call and the crash is unwound: every frame from fn down to the plugin
// code must hold no object with a destructor. A guard inside a running guard
// adds nothing; the outer one catches.
int guarded_call(void (*fn)(void*), void* arg);

template <class F>
int guarded(F& fn) {
    return guarded_call([](void* p) { (*static_cast<F*>(p))(); }, &fn);
}

// "SIGSEGV" and the like.
std::string signal_name(int sig);

// What the command line asks for, or how it ends the run early.
enum class ParseResult { RUN, EXIT_OK, EXIT_ERROR };

// Reads the options into the state; on RUN, *first_uri is the index of the
// first plugin URI argument.
ParseResult parse_command_line(RunState& st, int argc, char** argv, int* first_uri);

void print_banner(const char* argv0);
void print_usage(const char* argv0);

// The whole program: options, start-up, every plugin URI, tear-down. Returns
// the exit status.
int vetter_main(int argc, char** argv);

// Ends the process with the status. Library destructors run on the way out,
// those of plugins whose code crashed among them; should one crash, the
// process still ends with this status.
[[noreturn]] void exit_guarded(int status);

}  // namespace vetter
