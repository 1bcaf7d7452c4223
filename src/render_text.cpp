// The text report: each part of a plugin's record printed as soon as the
// runner has made it. Every text that comes from a plugin's data or code
// (URIs, symbols, messages with their details, documentation) goes through
// one_line, so that a terminal shows it and does not act on it.
#include <cstdio>
#include <string_view>

#include "render.h"

namespace vetter {

// Both rows are indexed by Colour, so the strings must stay in the order of its enumerators. Row 0
// is all empty strings: callers join colour codes unconditionally, and with colour off these add
// nothing to the line.
const std::array<std::array<const char*, N_COLOURS>, 2> report_colours = {{
    {"", "", "", "", "", "", "", ""},
    {"\033[1m", "\033[31m", "\033[32m", "\033[33m", "\033[34m", "\033[35m", "\033[36m", "\033[0m"},
}};

namespace {

const char* colour(const TextStyle& style, Colour c) { return report_colours[style.colour ? 1 : 0][c]; }

Colour status_colour(Status status) {
    switch (status) {
    case Status::PASS:
    // An excused finding shares the green of a pass, but append_entry still prints its message and
    // seeAlso, since only PASS returns early there.
    case Status::SKIP: return GREEN;
    case Status::NOTE: return CYAN;
    case Status::WARN: return YELLOW;
    case Status::FAIL: return RED;
    }
    return RESET;
}

void append_entry(std::string& out, const TextStyle& style, const OutcomeRecord& outcome) {
    const Colour col = status_colour(outcome.status);
    out += "    [";
    out += colour(style, col);
    out += status_label(outcome.status);
    out += colour(style, RESET);
    out += "]  " + one_line(outcome.test) + "\n";
    if (outcome.status == Status::PASS) return;
    out += "              " + one_line(outcome.message) + "\n";
    if (outcome.documentation) {
        const std::string& text = *outcome.documentation;
        std::size_t start = 0;
        // Splits on newlines before one_line sees the text, so that the documentation keeps its
        // line breaks. For "a\nb" the first pass prints "a" and moves start to 2; the second finds
        // no newline, prints "b" and stops. On that last pass nl is npos, and substr clamps the
        // huge count to the rest of the text. Empty text still gives one line of bare indentation.
        for (;;) {
            const std::size_t nl = text.find('\n', start);
            out += "                " + one_line(std::string_view(text).substr(start, nl - start)) + "\n";
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    if (outcome.reproduce) out += "              reproduce: " + one_line(*outcome.reproduce) + "\n";
    out += "              seeAlso: <" + one_line(outcome.see_also) + ">\n";
}

// Ports, parameters and UIs have a header line; the plugin's own table and
// the runtime table print under the plugin's.
void append_header(std::string& out, const TextStyle& style, const SubjectRecord& subject) {
    switch (subject.kind) {
    case SubjectKind::PLUGIN:
    case SubjectKind::RUN: return;
    case SubjectKind::PORT:
        out += std::string("  ") + colour(style, BOLD) + "{" + std::to_string(static_cast<int>(subject.index)) + " : " +
               one_line(subject.symbol) + "}" + colour(style, RESET) + "\n";
        return;
    case SubjectKind::PARAMETER:
    case SubjectKind::UI:
        out +=
            std::string("  ") + colour(style, BOLD) + "<" + one_line(subject.uri) + ">" + colour(style, RESET) + "\n";
        return;
    }
}

}  // namespace

std::string text_plugin_begin(const TextStyle& style, const PluginRecord& plugin) {
    // text_plugin_end returns nothing for the same two states, so such a plugin leaves neither a
    // header nor a stray blank line.
    if (plugin.state == PluginState::UNRESOLVED || plugin.state == PluginState::CONFLICT) return {};
    return std::string(colour(style, BOLD)) + "<" + one_line(plugin.uri) + ">" + colour(style, RESET) + "\n";
}

std::string text_subject(const TextStyle& style, const SubjectRecord& subject) {
    std::string out;
    // A reported subject gets its header even when none of its outcomes is shown.
    if (subject.reported) {
        append_header(out, style, subject);
        for (const OutcomeRecord& outcome : subject.outcomes) {
            if (outcome.shown) append_entry(out, style, outcome);
        }
    }
    // Independent of reported: with debug on, a measured cost prints even for a subject without
    // header or entries.
    if (style.debug && subject.run_cost_ns) {
        // The fixed text takes 31 characters, which leaves 32 for the number before snprintf would
        // cut the line.
        char line[64];
        std::snprintf(line, sizeof line, "    run() cost: %.1f ns per sample\n", *subject.run_cost_ns);
        out += line;
    }
    return out;
}

std::string text_plugin_end(const TextStyle& style, const PluginRecord& plugin) {
    if (plugin.state == PluginState::UNRESOLVED || plugin.state == PluginState::CONFLICT) return {};
    std::string out;
    OutcomeRecord entry;
    entry.status = Status::FAIL;
    entry.see_also = CRASH_SEE_ALSO;
    if (plugin.crash) {
        entry.test = CRASH_TEST;
        entry.message = crash_message(*plugin.crash);
        entry.reproduce = plugin.crash->reproduce;
        append_entry(out, style, entry);
    } else if (std::string problem = plugin_problem(plugin); !problem.empty()) {
        // A check cut short says why, under whatever it handed over.
        entry.test = RUN_PROBLEM_TEST;
        entry.message = std::move(problem);
        append_entry(out, style, entry);
    }
    return out + "\n";
}

}  // namespace vetter
