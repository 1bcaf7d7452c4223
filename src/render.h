// The report formats, rendered from records: the text listing part by part as
// the records are made, the machine formats from the records of a whole run;
// and what they share: a small JSON value, text escaping, subject names.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "version.h"

namespace vetter {

// Bumped whenever a field of the JSON document changes meaning or goes away;
// new fields may come without it. 2: every result says where it is
// (location).
inline constexpr int JSON_FORMAT_VERSION = 2;
// The --list-tests=json document's, which changes on its own.
inline constexpr int TEST_LIST_FORMAT_VERSION = 1;

inline constexpr const char* TOOL_NAME = "vetter";
inline constexpr const char* TOOL_VERSION = VERSION;

// A JSON value that keeps the order of its members as they were set.
class Json {
public:
    Json() = default;  // null
    Json(std::nullptr_t) {}
    Json(bool b) : type_(Type::BOOL), bool_(b) {}
    // Written as the shortest decimal that reads back as the same value.
    Json(double x) : type_(Type::REAL), real_(x) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Json(T n) : type_(Type::NUMBER), number_(static_cast<int64_t>(n)) {}
    Json(std::string s) : type_(Type::STRING), text_(std::move(s)) {}
    Json(const char* s) : type_(s != nullptr ? Type::STRING : Type::NUL), text_(s != nullptr ? s : "") {}
    Json(const std::optional<std::string>& s) : Json(s ? Json(*s) : Json()) {}

    static Json array() { return Json(Type::ARRAY); }
    static Json object() { return Json(Type::OBJECT); }

    Json& push(Json value);                  // appends to an array
    Json& set(std::string key, Json value);  // appends a member to an object
    std::size_t size() const { return items_.size(); }

    // Indented by two spaces, ending in a newline.
    std::string dump() const;

private:
    enum class Type { NUL, BOOL, NUMBER, REAL, STRING, ARRAY, OBJECT };
    explicit Json(Type t) : type_(t) {}
    void dump_to(std::string& out, int depth) const;

    Type type_ = Type::NUL;
    bool bool_ = false;
    int64_t number_ = 0;
    double real_ = 0.0;
    std::string text_;
    std::vector<std::string> keys_;  // objects: one per item
    std::vector<Json> items_;
};

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
// A JSON string literal, quotes included.
std::string json_quote(std::string_view text);
// Text for XML content, or for an attribute value when `attribute`; control
// characters that XML cannot hold are written as one_line writes them
// ("\x1b"), and U+FFFE and U+FFFF become U+FFFD.
std::string xml_escape(std::string_view text, bool attribute);

// The text on one line and safe to print: control characters (C0, DEL and
// C1), the Unicode line and paragraph separators and the bidirectional
// controls become C-style escapes (\n, \t, \r, \x1b, \u202e); bytes that
// are not UTF-8 become U+FFFD.
std::string one_line(std::string_view text);

// Text of many lines made safe to print as it streams past, as one_line
// makes each of its lines, the line ends kept: what a plugin writes, what
// lilv says of its data. A UTF-8 sequence cut between two pieces is held
// back until the next piece completes it.
class PrintableStream {
public:
    std::string feed(std::string_view piece);
    // What is held back: the start of a sequence that never ended.
    std::string finish();

private:
    std::string held_;
};
// The whole text at once.
std::string printable_lines(std::string_view text);

// The path of a file: URI, its escapes decoded; nothing for another URI.
std::optional<std::string> file_uri_path(std::string_view uri);

// Where a report points for a finding: its location, else the plugin's data
// file with line and column 0; nothing when neither is known.
std::optional<SourceLocation> finding_place(const PluginRecord& plugin, const OutcomeRecord& outcome);
// The plugin's data file, with line and column 0, for what is about the
// plugin as a whole (a crash); nothing when it is not known.
std::optional<SourceLocation> plugin_place(const PluginRecord& plugin);
// The plugin's data file as an absolute path, or empty.
std::string data_file_path(const PluginRecord& plugin);

// A file as the reports name it: relative to --source-root when it is inside
// it, else its absolute path.
struct ReportPath {
    std::string path;
    bool relative = false;
};
ReportPath report_path(const RunRecord& run, const std::string& file);

// "note", "warning" or "error", as compilers and SARIF name a finding's level.
const char* compiler_level(uint32_t level);

// The subject as a person reads it: the plugin's URI, "{0 : in}" for a
// port, the URI of a parameter or UI.
std::string subject_name(const SubjectRecord& subject);

// Why a plugin URI was not checked to the end; empty when it was.
std::string plugin_problem(const PluginRecord& plugin);

// The text of a table entry in the report: message, documentation lines and
// see-also line, one per line.
std::string entry_text(const OutcomeRecord& outcome);

std::string render_json(const RunRecord& run);
std::string render_junit(const RunRecord& run);
std::string render_sarif(const RunRecord& run);
// One plugin's lines of --format=lines, written as each plugin ends.
std::string render_lines(const RunRecord& run, const PluginRecord& plugin);
std::string render_test_list_json();
std::string render_test_list_text();

// ---- The text report, as it streams.

struct TextStyle {
    bool colour = false;  // terminal escapes
    bool debug = false;   // -d: the run() cost line
};

// Colour columns of report_colours.
enum Colour { BOLD, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, RESET, N_COLOURS };
extern const std::array<std::array<const char*, N_COLOURS>, 2> report_colours;

// The plugin's header line, once its URI is resolved; nothing otherwise.
std::string text_plugin_begin(const TextStyle& style, const PluginRecord& plugin);
// A subject's block when it is reported (its header, then its shown
// entries), and the run() cost line after the runtime table.
std::string text_subject(const TextStyle& style, const SubjectRecord& subject);
// After a resolved plugin: its crash when it had one, else why its check
// did not run to its end when it did not, and a blank line.
std::string text_plugin_end(const TextStyle& style, const PluginRecord& plugin);

// The report's entry for a crash: a failure of the plugin, whatever the masks.
inline constexpr const char* CRASH_TEST = "Plugin Crash";
// The see-also of that entry, and of the text's entry for a check cut short.
inline constexpr const char* CRASH_SEE_ALSO = "http://lv2plug.in/ns/lv2core#Plugin";
// The entry for a URI that was not checked to the end: a failure in the text
// and in lines, an error in JUnit, a notification in SARIF.
inline constexpr const char* RUN_PROBLEM_TEST = "Plugin Run";
// "crashed with SIGSEGV in instantiation", or for a UI "UI <uri> crashed
// with SIGSEGV in loading its library".
std::string crash_message(const CrashRecord& crash);

}  // namespace vetter
