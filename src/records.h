// Results as data: what the runner makes of one plugin URI, and the sink that
// takes it while it is made. Every report format, the text listing among
// them, renders these records and nothing else.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "options.h"

namespace vetter {

// What the report makes of one outcome. SKIP is a whitelisted finding.
enum class Status { PASS, SKIP, NOTE, WARN, FAIL };
inline constexpr auto STATUS_COUNT = static_cast<std::size_t>(Status::FAIL) + 1;
const char* status_label(Status status);  // "PASS", "SKIP", "NOTE", "WARN", "FAIL"

// Where in a bundle's Turtle a finding's statement, or its subject's
// description, is written. Lines and columns count from 1.
struct SourceLocation {
    std::string file;  // an absolute path
    uint32_t line = 0;
    uint32_t column = 0;

    bool operator==(const SourceLocation&) const = default;
};

struct OutcomeRecord {
    std::string test;
    Status status = Status::PASS;
    uint32_t level = 0;   // the finding's effective level; 0 for a pass
    bool shown = false;   // the text report prints the entry
    bool fails = false;   // it clears the subject's pass flag
    std::string message;  // the detail in place of "%s" when there is one
    std::string see_also;
    std::optional<std::string> hint;
    std::optional<std::string> documentation;  // with -d, for shown entries, markup stripped
    int override_index = -1;                   // SKIP: the --overrides line that excused it, else -1
    std::optional<std::string> justification;  // that line's reason
    std::optional<SourceLocation> location;    // findings: what it is about, when it was found in the Turtle
    std::optional<RunPlace> run;               // runtime findings: where in the runs it was seen
    std::optional<std::string> reproduce;      // with -d, for shown runtime findings: the command line of that run
};

struct SubjectRecord {
    SubjectKind kind = SubjectKind::PLUGIN;
    std::string uri;        // of the plugin, parameter or UI
    uint32_t index = 0;     // port
    std::string symbol;     // port
    bool writable = false;  // parameter: listed as patch:writable, else as patch:readable
    bool checked = false;   // its table ran; false for a UI whose library is not loaded
    bool reported = false;  // its block is printed
    bool pass = true;
    std::optional<double> run_cost_ns;  // run: what run() cost per sample, with -d, when measured
    // One per check, in table order; the plugin's, then one per error in
    // its Turtle.
    std::vector<OutcomeRecord> outcomes;
};

// How the check of one plugin URI ended.
enum class PluginState {
    CHECKED,      // every table ran
    UNRESOLVED,   // no loaded plugin has the URI
    CRASHED,      // a call into its code crashed; what ran is reported
    TIMED_OUT,    // --jobs: its child was stopped after --timeout
    KILLED,       // --jobs: its child died from a signal
    NOT_STARTED,  // --jobs: no child could be started
    NO_REPORT,    // --jobs: its child ended without handing over all of its results
    CONFLICT,     // a named bundle describes the URI, but the plugin loaded for it is another bundle's
    NOT_CHECKED,  // --jobs: the run was stopped by a signal before its check ended
};
inline constexpr auto PLUGIN_STATE_COUNT = static_cast<std::size_t>(PluginState::NOT_CHECKED) + 1;
const char* plugin_state_name(PluginState state);  // "checked", "unresolved", ...

// The first call into a plugin's or UI's code that ended its process, which
// was then checked again without that call.
struct CrashRecord {
    std::string subject;                   // "Plugin <uri>" or "UI <uri>"
    std::string how;                       // "crashed with SIGSEGV", "was stopped after 60 seconds", "called exit()"
    std::string step;                      // "instantiation", "extension_data(<uri>)", "loading its library"
    std::optional<RunPlace> run;           // a crash in the runs of --run: where
    std::optional<std::string> reproduce;  // with -d: the command line of that run
};

// How long a URI's check may spend outside its calls into plugin code (in
// our own code between them) before it is stopped as a whole, blaming no
// call: three time limits, and at least ten seconds.
constexpr unsigned whole_check_limit_s(unsigned timeout_s) {
    if (timeout_s > UINT_MAX / 3) return UINT_MAX;
    return timeout_s > 3 ? 3 * timeout_s : 10;
}

struct PluginRecord {
    std::string uri;  // as given on the command line
    PluginState state = PluginState::UNRESOLVED;
    bool pass = false;
    bool complete = false;                // the check ran to its end: every subject is here
    std::string bundle_uri;               // resolved plugins; CONFLICT: the named bundle
    std::string other_bundle;             // CONFLICT: the bundle of the plugin that lilv loaded
    std::string data_file;                // the plugin's data file, relative to the bundle when inside it
    std::string signal;                   // KILLED: the signal's name; NOT_CHECKED: the one that stopped the run
    std::string last_step;                // KILLED: the last call into plugin code before it died, or empty
    bool in_last_step = false;            // KILLED: it died in that call, not after it
    unsigned timeout_s = 0;               // TIMED_OUT: the time limit it ran past, in seconds
    std::optional<CrashRecord> crash;     // CRASHED: what crashed, how and where
    std::vector<SubjectRecord> subjects;  // the plugin, its ports, parameters and UIs in run order
};

struct RunRecord {
    ReportFormat format = ReportFormat::TEXT;
    JunitForm junit = JunitForm::COMPACT;
    uint32_t show_mask = 0;
    uint32_t error_mask = 0;
    bool pack = true;
    bool debug = false;
    std::vector<std::string> include_dirs;
    std::vector<WhitelistRule> whitelist;  // in command-line order
    int jobs = -1;
    unsigned timeout_s = 0;
    bool timeout_given = false;
    bool open_ui = false;
    bool run = false;  // --run
    std::optional<std::string> lv2_path;
    std::vector<PluginRecord> plugins;  // in command-line order
    int exit_status = 0;
    int stop_signal = 0;  // SIGINT, SIGTERM or SIGHUP when one stopped the run, else 0
    // --source-root: the folder that files are named relative to, ending in
    // '/', as given (made absolute) and with its symbolic links resolved;
    // empty when not given.
    std::vector<std::string> source_roots;
    // The documentation of each see-also URI of the catalogue that has one,
    // markup stripped, for the rules of SARIF.
    std::map<std::string, std::string, std::less<>> see_also_documentation;
};

// Takes a plugin's record while the runner makes it: its start once the URI
// is resolved (or not), each subject as soon as its table has run, and the
// whole record at the end. The text report prints each part at once, so
// that it streams; the machine formats keep the whole records.
class RecordSink {
public:
    virtual void plugin_begin(const PluginRecord& plugin) = 0;
    virtual void subject(const PluginRecord& plugin, const SubjectRecord& subject) = 0;
    virtual void plugin_end(const PluginRecord& plugin) = 0;

protected:
    ~RecordSink() = default;
};

}  // namespace vetter
