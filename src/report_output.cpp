#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bundle_args.h"
#include "parallel.h"
#include "progress.h"
#include "record_io.h"
#include "render.h"
#include "report.h"
#include "signal_name.h"
#include "summary.h"

namespace vetter {
namespace {

bool write_all(std::FILE* to, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), to) == text.size();
}

std::string read_all(std::FILE* from, std::size_t limit = SIZE_MAX) {
    std::string text;
    if (from == nullptr) return text;
    char buf[8192];
    std::size_t n = 0;
    while (text.size() < limit && (n = std::fread(buf, 1, std::min(sizeof buf, limit - text.size()), from)) > 0) {
        text.append(buf, n);
    }
    return text;
}

// What plugins write to a child's standard output is passed on up to this
// much; the rest is dropped with a note, so that a plugin writing without end
// cannot make the parent hold it all.
constexpr std::size_t CHATTER_LIMIT = std::size_t{1} << 20;

// The text report, printed part by part.
class TextSink final : public RecordSink {
public:
    std::FILE* out = stdout;
    TextStyle style;

    void plugin_begin(const PluginRecord& plugin) override { write_all(out, text_plugin_begin(style, plugin)); }
    void subject(const PluginRecord&, const SubjectRecord& subject) override {
        write_all(out, text_subject(style, subject));
    }
    void plugin_end(const PluginRecord& plugin) override { write_all(out, text_plugin_end(style, plugin)); }
};

// The machine formats keep every plugin's whole record for the document.
class DocumentSink final : public RecordSink {
public:
    RunRecord run;

    void plugin_begin(const PluginRecord&) override {}
    void subject(const PluginRecord&, const SubjectRecord&) override {}
    void plugin_end(const PluginRecord& plugin) override { run.plugins.push_back(plugin); }
};

void flush_report();

// --format=lines: each plugin's lines once its record is whole.
class LinesSink final : public RecordSink {
public:
    std::FILE* out = stdout;
    const RunRecord* run = nullptr;  // what shapes the lines: the source root

    void plugin_begin(const PluginRecord&) override {}
    void subject(const PluginRecord&, const SubjectRecord&) override {}
    void plugin_end(const PluginRecord& plugin) override {
        write_all(out, render_lines(*run, plugin));
        flush_report();
    }
};

// A child's events, each written and flushed as soon as it is made, with how
// far the plugin's own writes to standard output had got.
class ChildSink final : public RecordSink {
public:
    std::FILE* out = nullptr;
    pid_t owner = 0;  // the child; a copy that plugin code forked hands over nothing

    void plugin_begin(const PluginRecord& plugin) override { send(ChildEvent::Kind::BEGIN, plugin, nullptr); }
    void subject(const PluginRecord& plugin, const SubjectRecord& subject) override {
        send(ChildEvent::Kind::SUBJECT, plugin, &subject);
    }
    void plugin_end(const PluginRecord& plugin) override { send(ChildEvent::Kind::END, plugin, nullptr); }

private:
    void send(ChildEvent::Kind kind, const PluginRecord& plugin, const SubjectRecord* subject) {
        if (out == nullptr) return;
        if (getpid() != owner) _exit(0);
        std::fflush(stdout);
        const off_t written = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        const uint64_t chatter = written > 0 ? static_cast<uint64_t>(written) : 0;
        write_all(out, serialise_event(kind, chatter, plugin, subject));
        std::fflush(out);
    }
};

// What the run as a whole shows on standard error, around the report: the
// progress line, one line for each URI that names no plugin, and the counts
// for the summary. Every record this process renders passes through it.
class RunSink final : public RecordSink {
public:
    RecordSink* report = nullptr;
    Progress progress;
    RunSummary summary;
    std::size_t plugins_loaded = 0;
    std::vector<bool> override_used;  // one per --overrides line

    void plugin_begin(const PluginRecord& plugin) override {
        progress.clear();
        if (plugin.state == PluginState::UNRESOLVED) unresolved(plugin.uri);
        if (plugin.state == PluginState::CONFLICT) {
            std::fprintf(stderr, "<%s>: %s\n", one_line(plugin.uri).c_str(), one_line(plugin_problem(plugin)).c_str());
        }
        report->plugin_begin(plugin);
        std::fflush(stdout);
        progress.next(plugin.uri);
    }
    void subject(const PluginRecord& plugin, const SubjectRecord& subject) override {
        if (!progress.on()) return report->subject(plugin, subject);
        progress.clear();
        report->subject(plugin, subject);
        std::fflush(stdout);
        progress.draw();
    }
    void plugin_end(const PluginRecord& plugin) override {
        progress.clear();
        summary.add(plugin);
        for (const SubjectRecord& subject : plugin.subjects) {
            for (const OutcomeRecord& outcome : subject.outcomes) {
                const auto i = static_cast<std::size_t>(outcome.override_index);
                if (outcome.override_index >= 0 && i < override_used.size()) override_used[i] = true;
            }
        }
        report->plugin_end(plugin);
        std::fflush(stdout);
        progress.draw();
    }

private:
    void unresolved(const std::string& uri) const {
        std::fprintf(stderr, "%s\n", one_line(unresolved_line(uri, plugins_loaded)).c_str());
    }
};

struct Output {
    ReportFormat format = ReportFormat::TEXT;
    std::vector<Override> overrides;  // --overrides, to name those that excused nothing
    bool quiet = false;
    std::FILE* out = stdout;     // the text report, or the document at the end
    bool own_out = false;        // opened here, closed at the end
    const char* path = nullptr;  // --output, for messages
    int write_error = 0;         // errno of the first failed write or flush of the report
    TextSink text;
    DocumentSink document;
    LinesSink lines;
    ChildSink child;
    RunSink run;
};

Output output;

bool machine_format() { return output.format != ReportFormat::TEXT; }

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

// Shared by every early end of the report: a message naming the file.
bool output_error(const char* what, int error = errno) {
    std::fprintf(stderr, "Unable to %s `%s': %s\n", what, output.path != nullptr ? output.path : "standard output",
                 std::strerror(error));
    return false;
}

// Streamed text can fail long before the end of the run (a full disk, a
// closed pipe); the first error is kept for the message at the end.
void flush_report() {
    if (std::fflush(output.out) != 0 && output.write_error == 0) output.write_error = errno != 0 ? errno : EIO;
}

// Colours only where a person reads the text: the stream it is written to is
// a terminal, and NO_COLOR (set and not empty) does not ask for none;
// --color=always and --color=never decide alone.
bool text_colour(const Options& options, std::FILE* to) {
    switch (options.colour) {
    case ColourChoice::ALWAYS: return true;
    case ColourChoice::NEVER: return false;
    case ColourChoice::AUTO: break;
    }
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && *no_colour != '\0') return false;
    return isatty(fileno(to)) != 0;
}

PluginState state_of_end(const ChildEnd& end) {
    if (end.stopped_by != 0) return PluginState::NOT_CHECKED;
    if (!end.started) return PluginState::NOT_STARTED;
    if (end.timed_out) return PluginState::TIMED_OUT;
    if (end.signal != 0) return PluginState::KILLED;
    return PluginState::NO_REPORT;
}

// What the words for the end of a check name: the signal, the time limit.
void note_end(PluginRecord& record, const ChildEnd& end) {
    if (record.state == PluginState::KILLED) {
        record.signal = signal_name(end.signal);
        record.last_step = end.last_step != nullptr ? end.last_step : "";
        record.in_last_step = end.in_last_step;
    }
    if (record.state == PluginState::NOT_CHECKED && end.stopped_by > 0) record.signal = signal_name(end.stopped_by);
    if (record.state == PluginState::TIMED_OUT) record.timeout_s = end.limit_s;
}

}  // namespace

bool report_open(const Options& options) {
    output.overrides = options.overrides;
    output.format = options.format;
    output.quiet = options.quiet;
    output.path = options.output_path;
    if (options.output_path == nullptr && fcntl(STDOUT_FILENO, F_GETFL) == -1) {
        return output_error("write the report to");
    }
    if (options.output_path != nullptr) {
        output.out = std::fopen(options.output_path, "w");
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
    output.text.out = output.out;
    output.text.style = {text_colour(options, output.out), options.debug};
    output.lines.out = output.out;
    output.lines.run = &output.document.run;
    RunRecord& run = output.document.run;
    run.format = options.format;
    run.junit = options.junit;
    run.show_mask = options.show_mask;
    run.error_mask = options.error_mask;
    run.pack = options.pack;
    run.debug = options.debug;
    run.include_dirs = options.include_dirs;
    run.whitelist.assign(options.whitelist.rbegin(), options.whitelist.rend());
    run.jobs = options.jobs;
    run.timeout_s = options.timeout_s;
    run.timeout_given = options.timeout_given;
    run.open_ui = options.open_ui;
    run.run = options.run;
    if (const char* path = std::getenv("LV2_PATH")) run.lv2_path = path;
    run.source_roots = options.source_roots;
    return true;
}

void report_begin(std::size_t uris, std::size_t plugins_loaded) {
    output.run.plugins_loaded = plugins_loaded;
    output.run.override_used.assign(output.overrides.size(), false);
    output.run.progress.start(stderr, uris);
}

bool report_wants_documentation() { return output.format == ReportFormat::SARIF; }

void report_set_documentation(std::map<std::string, std::string, std::less<>> docs) {
    output.document.run.see_also_documentation = std::move(docs);
}

RecordSink& report_sink() {
    switch (output.format) {
    case ReportFormat::TEXT: output.run.report = &output.text; break;
    case ReportFormat::LINES: output.run.report = &output.lines; break;
    case ReportFormat::JSON:
    case ReportFormat::JUNIT:
    case ReportFormat::SARIF: output.run.report = &output.document; break;
    }
    return output.run;
}

RecordSink& report_enter_child(std::FILE* records) {
    // The parent's stream stays untouched: it is the parent's to write.
    output.own_out = false;
    output.out = stdout;
    if (machine_format()) {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    output.child.out = records;
    output.child.owner = getpid();
    return output.child;
}

bool report_take_child(const char* uri, std::FILE* records, std::FILE* out, const ChildEnd& end) {
    RecordSink& sink = report_sink();
    const std::string chatter = machine_format() ? std::string() : read_all(out, CHATTER_LIMIT);
    if (chatter.size() == CHATTER_LIMIT && out != nullptr && std::fseek(out, 0, SEEK_END) == 0) {
        const long total = std::ftell(out);
        if (total > static_cast<long>(CHATTER_LIMIT)) {
            std::fprintf(stderr, "Dropped %ld bytes that <%s> wrote to standard output past the first %zu\n",
                         total - static_cast<long>(CHATTER_LIMIT), one_line(uri).c_str(), CHATTER_LIMIT);
        }
    }
    // What the plugin wrote goes into the report where it wrote it, as a
    // terminal can safely show it.
    std::size_t written = 0;
    PrintableStream printable;
    const auto chatter_until = [&](uint64_t offset) {
        const std::size_t upto = std::min<std::size_t>(static_cast<std::size_t>(offset), chatter.size());
        if (upto <= written) return;
        write_all(output.out, printable.feed(std::string_view(chatter).substr(written, upto - written)));
        written = upto;
    };
    PluginRecord record;
    record.uri = uri;
    bool begun = false;
    for (ChildEvent& event : parse_events(read_all(records))) {
        chatter_until(event.chatter);
        switch (event.kind) {
        case ChildEvent::Kind::BEGIN:
            record = std::move(event.plugin);
            begun = true;
            sink.plugin_begin(record);
            break;
        case ChildEvent::Kind::SUBJECT:
            record.subjects.push_back(std::move(event.subject));
            sink.subject(record, record.subjects.back());
            break;
        case ChildEvent::Kind::END:
            record.state = event.plugin.state;
            record.pass = event.plugin.pass;
            record.crash = std::move(event.plugin.crash);
            record.complete = event.plugin.complete;
            break;
        }
        // Only the first complete record counts: a plugin that forks could
        // have its copy of the check write another.
        if (record.complete) break;
    }
    chatter_until(chatter.size());
    write_all(output.out, printable.finish());
    if (!record.complete) {
        // Whatever the child handed over stays, as the text has printed it
        // already; the state says how the check ended, and only a complete
        // record can say that the URI passed.
        record.state = state_of_end(end);
        record.pass = false;
    } else if (end.timed_out) {
        record.state = PluginState::TIMED_OUT;
    }
    note_end(record, end);
    // A URI whose child handed over nothing still has its place in the text.
    if (!begun) sink.plugin_begin(record);
    sink.plugin_end(record);
    flush_report();
    return record.pass;
}

bool report_close(int exit_status, int stop_signal) {
    output.run.progress.clear();
    bool ok = true;
    if (machine_format()) {
        RunRecord& run = output.document.run;
        run.exit_status = exit_status < 0 ? 255 : exit_status;
        run.stop_signal = stop_signal;
        std::string document;
        switch (output.format) {
        case ReportFormat::JSON: document = render_json(run); break;
        case ReportFormat::JUNIT: document = render_junit(run); break;
        case ReportFormat::SARIF: document = render_sarif(run); break;
        case ReportFormat::TEXT:
        case ReportFormat::LINES: break;  // written as each plugin ended
        }
        ok = write_all(output.out, document);
    }
    if (!ok && output.write_error == 0) output.write_error = errno != 0 ? errno : EIO;
    flush_report();
    if (std::ferror(output.out) != 0 && output.write_error == 0) output.write_error = EIO;
    if (output.own_out) {
        if (std::fclose(output.out) != 0 && output.write_error == 0) output.write_error = errno != 0 ? errno : EIO;
        output.out = stdout;
        output.own_out = false;
    }
    output.document.run = RunRecord{};
    if (!output.quiet && output.run.summary.plugins > 1) {
        std::fprintf(stderr, "%s\n", summary_line(output.run.summary).c_str());
    }
    // An override that excused nothing may be out of date.
    for (std::size_t i = 0; i < output.overrides.size(); ++i) {
        if (i < output.run.override_used.size() && output.run.override_used[i]) continue;
        const Override& o = output.overrides[i];
        std::fprintf(stderr, "%s:%u: warning: this override excused nothing\n", o.file.c_str(), o.line);
    }
    return output.write_error == 0 || output_error("write the report to", output.write_error);
}

bool report_test_list(const Options& options) {
    output.path = options.output_path;
    std::FILE* out = stdout;
    if (options.output_path != nullptr) {
        out = std::fopen(options.output_path, "w");
        if (out == nullptr) return output_error("open the report file");
    }
    bool ok = write_all(out, options.list_tests == TestList::JSON ? render_test_list_json() : render_test_list_text());
    if (std::fflush(out) != 0) ok = false;
    if (out != stdout && std::fclose(out) != 0) ok = false;
    return ok || output_error("write the report to");
}

}  // namespace vetter
