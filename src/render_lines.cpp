// --format=lines: one line per finding shown, as compilers write theirs, so
// that editors' quickfix lists, CI problem matchers and grep read it:
//   FILE:LINE:COLUMN: LEVEL: MESSAGE [TEST] <PLUGIN_URI> SUBJECT
// A finding placed only in a file has "FILE: LEVEL: ...", one placed nowhere
// "vetter: LEVEL: ...". An excused finding (SKIP) has no line, as a
// compiler prints no warning it was told to suppress; a crash, and a URI
// that was not checked to the end, have an error line of their own. Text
// from plugin data stays on its line: control characters are escaped.
#include "render.h"

namespace vetter {
namespace {

std::string place_prefix(const RunRecord& run, const std::optional<SourceLocation>& place) {
    if (!place) return std::string(TOOL_NAME) + ": ";
    std::string out = one_line(report_path(run, place->file).path);
    if (place->line > 0) {
        out += ':';
        out += std::to_string(place->line);
        out += ':';
        out += std::to_string(place->column);
    }
    return out + ": ";
}

// The subject after the plugin's URI: "{3 : gain}" or "<uri>"; nothing for
// the plugin itself.
std::string subject_suffix(const SubjectRecord* subject) {
    if (subject == nullptr) return {};
    std::string suffix(1, ' ');
    switch (subject->kind) {
    case SubjectKind::PLUGIN:
    case SubjectKind::RUN: return {};
    case SubjectKind::PORT: suffix += one_line(subject_name(*subject)); return suffix;
    case SubjectKind::PARAMETER:
    case SubjectKind::UI:
        suffix.push_back('<');
        suffix += one_line(subject->uri);
        suffix.push_back('>');
        return suffix;
    }
    return {};
}

void append_line(std::string& out, const RunRecord& run, const std::optional<SourceLocation>& place, uint32_t level,
                 const std::string& message, const char* test, const PluginRecord& plugin,
                 const SubjectRecord* subject) {
    out += place_prefix(run, place);
    out += compiler_level(level);
    out += ": ";
    out += one_line(message);
    out += " [";
    out += test;
    out += "] <";
    out += one_line(plugin.uri);
    out += '>';
    out += subject_suffix(subject);
    out += '\n';
}

}  // namespace

std::string render_lines(const RunRecord& run, const PluginRecord& plugin) {
    std::string out;
    for (const SubjectRecord& subject : plugin.subjects) {
        for (const OutcomeRecord& outcome : subject.outcomes) {
            if (!outcome.shown || outcome.status == Status::PASS || outcome.status == Status::SKIP) continue;
            append_line(out, run, finding_place(plugin, outcome), outcome.level, outcome.message, outcome.test.c_str(),
                        plugin, &subject);
        }
    }
    const std::optional<SourceLocation> file_only = plugin_place(plugin);
    if (plugin.crash) {
        append_line(out, run, file_only, LEVEL_FAIL, crash_message(*plugin.crash), CRASH_TEST, plugin, nullptr);
    } else if (const std::string problem = plugin_problem(plugin); !problem.empty()) {
        append_line(out, run, file_only, LEVEL_FAIL, problem, RUN_PROBLEM_TEST, plugin, nullptr);
    }
    return out;
}

}  // namespace vetter
