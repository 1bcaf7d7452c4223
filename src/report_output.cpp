// Where the report goes over a run: the text report line by line, or the
// records of every plugin URI, kept for the machine document written at the
// end; and, with --jobs, how a child's results reach its parent.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lilv_ptr.h"
#include "parallel.h"
#include "render.h"
#include "report.h"

namespace vetter {
namespace {

struct Output {
    ReportFormat format = ReportFormat::TEXT;
    std::FILE* out = stdout;     // the text report, or the document at the end
    bool own_out = false;        // opened here, closed at the end
    const char* path = nullptr;  // --output, for messages
    bool child = false;          // a child of --jobs, which hands its records over
    RunRecord run;
};

Output output;

bool machine_format() { return output.format != ReportFormat::TEXT; }

PluginRecord* current_plugin() { return output.run.plugins.empty() ? nullptr : &output.run.plugins.back(); }

// A stream on a copy of standard output; standard output itself then leads
// to standard error, where whatever plugin code prints goes.
std::FILE* take_standard_output() {
    std::fflush(stdout);
    const int fd = dup(STDOUT_FILENO);
    if (fd < 0) return nullptr;
    std::FILE* stream = fdopen(fd, "w");
    if (stream == nullptr) {
        close(fd);
        return nullptr;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return stream;
}

// Prefers the data file that describes the plugin to the manifest that
// only names it.
std::string plugin_data_file(const LilvPlugin* plugin, const std::string& bundle) {
    const LilvNodes* uris = lilv_plugin_get_data_uris(plugin);
    std::string chosen;
    LILV_FOREACH (nodes, it, uris) {
        const char* uri = lilv_node_as_uri(lilv_nodes_get(uris, it));
        if (uri == nullptr) continue;
        const bool manifest = std::string_view(uri) == bundle + "manifest.ttl";
        if (chosen.empty() || !manifest) chosen = uri;
        if (!manifest) break;
    }
    if (!bundle.empty() && chosen.starts_with(bundle)) chosen.erase(0, bundle.size());
    return chosen;
}

bool write_all(std::FILE* to, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), to) == text.size();
}

std::string read_all(std::FILE* from) {
    std::string text;
    if (from == nullptr) return text;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, from)) > 0) text.append(buf, n);
    return text;
}

// Shared by every early end of the report: a message naming the file.
bool output_error(const char* what) {
    std::fprintf(stderr, "Unable to %s `%s': %s\n", what, output.path != nullptr ? output.path : "standard output",
                 std::strerror(errno));
    return false;
}

}  // namespace

void report_printf(const char* format, ...) {
    if (machine_format()) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(output.out, format, args);
    va_end(args);
}

bool report_open(const RunState& st) {
    output.format = st.format;
    output.path = st.output_path;
    if (st.output_path != nullptr) {
        output.out = std::fopen(st.output_path, "w");
        if (output.out == nullptr) {
            output.out = stdout;
            return output_error("open the report file");
        }
        output.own_out = true;
    } else if (machine_format()) {
        output.out = take_standard_output();
        if (output.out == nullptr) {
            output.out = stdout;
            return output_error("write the report to");
        }
        output.own_out = true;
    }
    RunRecord& run = output.run;
    run.format = st.format;
    run.show_mask = st.show_mask;
    run.error_mask = st.error_mask;
    run.pack = st.pack;
    run.debug = st.debug;
    run.include_dirs = st.include_dirs;
    run.whitelist.assign(st.whitelist.rbegin(), st.whitelist.rend());
    run.jobs = st.jobs;
    run.timeout_s = st.timeout_s;
    if (const char* path = std::getenv("LV2_PATH")) run.lv2_path = path;
    return true;
}

void report_enter_child() {
    output.child = true;
    // The parent's stream stays untouched: it is the parent's to write.
    output.own_out = false;
    if (!machine_format()) {
        output.out = stdout;
        return;
    }
    std::FILE* record = take_standard_output();
    output.out = record != nullptr ? record : stdout;
}

void report_take_child(const char* uri, std::FILE* out, const ChildEnd& end) {
    if (!machine_format()) {
        const std::string text = read_all(out);
        write_all(output.out, text);
        std::fflush(output.out);
        return;
    }
    std::optional<PluginRecord> record = parse_plugin(read_all(out));
    if (!record) {
        record.emplace();
        record->uri = uri;
        if (!end.started) {
            record->state = PluginState::NOT_STARTED;
        } else if (end.timed_out) {
            record->state = PluginState::TIMED_OUT;
        } else if (end.signal != 0) {
            record->state = PluginState::KILLED;
            record->signal = signal_name(end.signal);
        } else {
            record->state = PluginState::NO_REPORT;
        }
    } else if (end.timed_out) {
        record->state = PluginState::TIMED_OUT;
    }
    // The parent's count is what the exit status says.
    record->pass = !end.failed;
    output.run.plugins.push_back(std::move(*record));
}

void report_plugin_begin(const RunState& /*st*/, const char* uri) {
    if (!machine_format()) return;
    PluginRecord record;
    record.uri = uri;
    output.run.plugins.push_back(std::move(record));
}

bool report_plugin_end(const RunState& st, bool pass) {
    PluginRecord* plugin = current_plugin();
    if (!machine_format() || plugin == nullptr) return pass;
    plugin->pass = pass;
    if (st.plugin == nullptr) {
        plugin->state = PluginState::UNRESOLVED;
    } else {
        plugin->state = st.crashed ? PluginState::CRASHED : PluginState::CHECKED;
        const char* bundle = lilv_node_as_uri(lilv_plugin_get_bundle_uri(st.plugin));
        plugin->bundle_uri = bundle != nullptr ? bundle : "";
        plugin->data_file = plugin_data_file(st.plugin, plugin->bundle_uri);
    }
    if (output.child) {
        write_all(output.out, serialise_plugin(*plugin));
        std::fflush(output.out);
    }
    return pass;
}

void report_subject(const RunState& st, SubjectRecord record) {
    if (!machine_format()) {
        print_subject_record(st, record);
        return;
    }
    PluginRecord* plugin = current_plugin();
    if (plugin == nullptr) return;
    std::vector<SubjectRecord>& subjects = plugin->subjects;
    // The UI announced before its suite ran gets its results.
    if (record.kind == SubjectKind::UI && !subjects.empty() && subjects.back().kind == SubjectKind::UI &&
        !subjects.back().checked && subjects.back().uri == record.uri) {
        subjects.back() = std::move(record);
        return;
    }
    subjects.push_back(std::move(record));
}

void report_ui_pending(const RunState& st, const char* ui_uri) {
    if (!machine_format()) return;
    SubjectRecord record;
    record.kind = SubjectKind::UI;
    record.uri = ui_uri != nullptr ? ui_uri : "";
    report_subject(st, std::move(record));
}

bool report_close(const RunState& /*st*/, int exit_status) {
    bool ok = true;
    if (machine_format()) {
        output.run.exit_status = exit_status < 0 ? 255 : exit_status;
        std::string document;
        switch (output.format) {
        case ReportFormat::JSON: document = render_json(output.run); break;
        case ReportFormat::JUNIT: document = render_junit(output.run); break;
        case ReportFormat::SARIF: document = render_sarif(output.run); break;
        case ReportFormat::TEXT: break;
        }
        ok = write_all(output.out, document);
    }
    if (std::fflush(output.out) != 0) ok = false;
    if (output.own_out) {
        if (std::fclose(output.out) != 0) ok = false;
        output.out = stdout;
        output.own_out = false;
    }
    output.run = RunRecord{};
    return ok || output_error("write the report to");
}

bool report_test_list(const RunState& st, bool json) {
    output.path = st.output_path;
    std::FILE* out = stdout;
    if (st.output_path != nullptr) {
        out = std::fopen(st.output_path, "w");
        if (out == nullptr) return output_error("open the report file");
    }
    bool ok = write_all(out, json ? render_test_list_json() : render_test_list_text());
    if (std::fflush(out) != 0) ok = false;
    if (out != stdout && std::fclose(out) != 0) ok = false;
    return ok || output_error("write the report to");
}

}  // namespace vetter
