// What the renderers share: the JSON value, escaping, the names of subjects
// and the text of an entry.
#include "render.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace vetter {

// Returns the element as stored, not the argument, so that a caller can go on filling a nested
// list or object where it sits.
Json& Json::push(Json value) {
    items_.push_back(std::move(value));
    return items_.back();
}

// keys_ and items_ run in parallel: dump_to pairs keys_[i] with items_[i], so both must grow
// together. Members keep the order in which they were set, and a key set twice is written twice.
Json& Json::set(std::string key, Json value) {
    keys_.push_back(std::move(key));
    items_.push_back(std::move(value));
    return items_.back();
}

// The final line break is added here and not in dump_to, which calls itself for nested values and
// would otherwise end each of them with one.
std::string Json::dump() const {
    std::string out;
    dump_to(out, 0);
    out += '\n';
    return out;
}

// depth is the level of the line on which this value starts. Its children are indented one level
// deeper and its closing bracket returns to depth, two spaces a level. The opening bracket goes
// wherever the output stands, so the caller has already written the indentation and any key.
void Json::dump_to(std::string& out, int depth) const {
    const auto newline = [&out](int d) {
        out += '\n';
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    switch (type_) {
    case Type::NUL: out += "null"; return;
    case Type::BOOL: out += bool_ ? "true" : "false"; return;
    case Type::NUMBER: out += std::to_string(number_); return;
    case Type::REAL: {
        char buf[64];
        // Without a precision, to_chars writes the shortest digits that read back as the same
        // double, with a point whatever the locale. It adds no terminating null, so the length is
        // taken from end.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, real_);
        out.append(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
        return;
    }
    case Type::STRING: out += json_quote(text_); return;
    case Type::ARRAY:
    case Type::OBJECT: break;
    }
    const bool object = type_ == Type::OBJECT;
    if (items_.empty()) {
        out += object ? "{}" : "[]";
        return;
    }
    // A list of plain values stays on one line.
    const bool flat = !object && std::all_of(items_.begin(), items_.end(), [](const Json& item) {
        return item.type_ != Type::ARRAY && item.type_ != Type::OBJECT;
    });
    // The items are all plain values here, so the depth passed on has no effect: only lists and
    // objects break lines. An object never takes this path, even when its members are all plain.
    if (flat) {
        out += '[';
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i > 0) out += ", ";
            items_[i].dump_to(out, depth + 1);
        }
        out += ']';
        return;
    }
    out += object ? '{' : '[';
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // The comma is written before every item but the first, so none is left hanging before the
        // closing bracket.
        if (i > 0) out += ',';
        newline(depth + 1);
        if (object) {
            out += json_quote(keys_[i]);
            out += ": ";
        }
        items_[i].dump_to(out, depth + 1);
    }
    newline(depth);
    out += object ? '}' : ']';
}

namespace {

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    // The bytes are read as unsigned, since a plain char may be negative from 0x80 up and would
    // then pass the ASCII test below.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    const std::size_t left = text.size() - i;
    if (c < 0x80) return 1;
    std::size_t n = 0;
    // lo and hi bound the second byte only, and some lead bytes narrow them. After E0 it must be
    // at least A0, and after F0 at least 90, or the code point would have fitted a shorter
    // sequence: E0 80 80 is refused. After F4 it may be at most 8F, which keeps the value within
    // U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // This must come before the second byte is read: a lead byte at the very end of the text has
    // none.
    if (left < n) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (!continuation(at(i + k))) return 0;
    }
    return n;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A malformed byte costs one replacement character and the scan resumes at the very next byte,
    // so valid text after it is kept. A sequence cut short after E2 82 therefore gives two
    // replacements, one for each byte.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    // The text is made valid first, so the bytes from 0x80 up that the default case copies through
    // are always whole UTF-8 sequences.
    for (const char ch : valid_utf8(text)) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string xml_escape(std::string_view text, bool attribute) {
    std::string out;
    for (const char ch : valid_utf8(text)) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        // An attribute keeps its line breaks and tabs only as references.
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        // Written as a reference in element text too, because an XML parser turns a literal
        // carriage return into a line feed.
        case '\r': out += "&#13;"; break;
        default:
            if (c < 0x20) {
                // XML 1.0 has no way to hold these control characters, not even as references, so
                // the visible form from one_line stands in: byte 0x1B becomes the four characters
                // \x1b.
                out += one_line(std::string_view(&ch, 1));
            } else {
                out += ch;
            }
        }
    }
    // U+FFFE and U+FFFF are no XML characters either.
    for (const char* bad : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
        // valid_utf8 lets these two through, since they are well-formed sequences. Each takes
        // three bytes, hence the length of the replacement below. The search resumes at the same
        // position, where U+FFFD now stands and cannot match again.
        for (std::size_t at = out.find(bad); at != std::string::npos; at = out.find(bad, at))
            out.replace(at, 3, REPLACEMENT);
    }
    return out;
}

namespace {

// The code point of the UTF-8 sequence at text[i], which is well-formed, and
// its length.
std::pair<uint32_t, std::size_t> code_point(std::string_view text, std::size_t i) {
    // Nothing is checked here, so the text must have gone through valid_utf8. For E2 80 A8 the
    // parts are 2 << 12, 0 << 6 and 0x28, which make U+2028 with length 3.
    const auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[k])); };
    const uint32_t c = at(i);
    if (c < 0x80) return {c, 1};
    if (c < 0xE0) return {((c & 0x1F) << 6) | (at(i + 1) & 0x3F), 2};
    if (c < 0xF0) return {((c & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F), 3};
    return {((c & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F), 4};
}

// Code points that break a line, or turn the text around it, where a
// terminal or an editor shows it.
bool needs_escape(uint32_t c) {
    // Besides the control characters, these are the line and paragraph separators (U+2028, U+2029)
    // and the marks, embeddings, overrides and isolates that steer bidirectional text. The highest
    // is U+2069, so one_line needs no more than four hex digits for any of them.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text, so "%2" at its end is copied as it stands. A
        // failed first digit makes lo negative as well, and the single test of lo below covers
        // every case.
        const int hi = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
        if (lo < 0) {
            out += text[i];
            continue;
        }
        // For "%20" this is 2 * 16 + 0 = 32, a space. The result is not scanned again, so "%2541"
        // gives "%41" and not "A".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::string one_line(std::string_view text) {
    // code_point reads continuation bytes unchecked, so malformed input has to be replaced before
    // the loop.
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto [c, n] = code_point(valid, i);
        if (!needs_escape(c)) {
            out.append(valid, i, n);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char buf[12];
            if (c < 0x80) {
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            }
            out += buf;
        }
        i += n;
    }
    return out;
}

namespace {

// How many bytes at the end of the text begin a UTF-8 sequence that the
// text cuts short.
std::size_t cut_sequence(std::string_view text) {
    // Three bytes back is far enough, as a sequence of four that is all there is not cut. A text
    // ending in E2 82 meets E2 at k = 2 with length 3, so 2 bytes are cut; ending in E2 82 AC it
    // meets E2 at k = 3, and nothing is.
    for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[text.size() - k]);
        if (c < 0x80) return 0;
        if (c < 0xC0) continue;  // a continuation byte: look further back
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return length > k ? k : 0;
    }
    return 0;
}

}  // namespace

// Escapes a stream that arrives in pieces. A character split between two pieces is held back until
// the rest comes; otherwise each half would turn into replacement characters. Line feeds are kept,
// while other control characters are escaped.
std::string PrintableStream::feed(std::string_view piece) {
    std::string text = std::move(held_);
    text.append(piece);
    const std::size_t cut = cut_sequence(text);
    // The tail must be saved before the text is shortened by it. It joins the front of the next
    // piece, or is written by finish.
    held_ = text.substr(text.size() - cut);
    text.resize(text.size() - cut);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        // The line goes to one_line without its line feed, which would come out as a backslash and
        // an n. On the last line nl is npos, and substr cuts the huge count down to what is left.
        out += one_line(std::string_view(text).substr(start, nl - start));
        if (nl == std::string::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

// Bytes still held belong to a character that never came to its end, so each becomes a replacement
// character. The exchange empties held_, and a second call returns nothing.
std::string PrintableStream::finish() { return one_line(std::exchange(held_, {})); }

std::string printable_lines(std::string_view text) {
    PrintableStream stream;
    // Kept as a statement of its own because feed must run before finish, and the operands of +
    // have no fixed order of evaluation.
    std::string out = stream.feed(text);
    return out + stream.finish();
}

std::optional<std::string> file_uri_path(std::string_view uri) {
    if (!uri.starts_with("file:")) return std::nullopt;
    uri.remove_prefix(5);
    if (uri.starts_with("//")) {
        uri.remove_prefix(2);
        const std::size_t slash = uri.find('/');
        const std::string_view host = uri.substr(0, slash);
        // Without a slash after the host there is no path. That case is refused before
        // remove_prefix, which must not be given npos.
        if (slash == std::string_view::npos || (!host.empty() && host != "localhost")) return std::nullopt;
        uri.remove_prefix(slash);
    }
    if (!uri.starts_with('/')) return std::nullopt;
    return percent_decoded(uri);
}

std::string data_file_path(const PluginRecord& plugin) {
    if (plugin.data_file.empty()) return {};
    // A data file outside its bundle is named by its whole URI.
    if (plugin.data_file.find(':') != std::string::npos) return file_uri_path(plugin.data_file).value_or("");
    const std::optional<std::string> bundle = file_uri_path(plugin.bundle_uri);
    if (!bundle) return {};
    std::string path = *bundle;
    if (!path.ends_with('/')) path += '/';
    return path + percent_decoded(plugin.data_file);
}

std::optional<SourceLocation> plugin_place(const PluginRecord& plugin) {
    std::string file = data_file_path(plugin);
    if (file.empty()) return std::nullopt;
    // Lines and columns count from 1, so the zeros say that only the file is known.
    return SourceLocation{std::move(file), 0, 0};
}

std::optional<SourceLocation> finding_place(const PluginRecord& plugin, const OutcomeRecord& outcome) {
    return outcome.location ? outcome.location : plugin_place(plugin);
}

ReportPath report_path(const RunRecord& run, const std::string& file) {
    for (const std::string& root : run.source_roots) {
        // The first matching root wins. Roots end in '/', so "/src/" matches "/src/a.ttl", giving
        // "a.ttl", but not "/srcs/a.ttl". The size test keeps the relative name from being empty.
        if (file.size() > root.size() && file.starts_with(root)) return {file.substr(root.size()), true};
    }
    return {file, false};
}

// Every level other than note and warning counts as an error.
const char* compiler_level(uint32_t level) {
    if (level == LEVEL_NOTE) return "note";
    if (level == LEVEL_WARN) return "warning";
    return "error";
}

// A port is named by its index and symbol, as in "{3 : gain}"; every other subject by its URI.
std::string subject_name(const SubjectRecord& subject) {
    if (subject.kind == SubjectKind::PORT) {
        // Appended piece by piece: GCC 12 at -O3 misreads the inlined copies
        // of a chain of operator+ beginning with a literal as overlapping.
        std::string name = "{";
        name += std::to_string(subject.index);
        name += " : ";
        name += subject.symbol;
        name += '}';
        return name;
    }
    return subject.uri;
}

// An empty text means that there is no problem to report, which among the listed states holds for
// CHECKED alone.
std::string plugin_problem(const PluginRecord& plugin) {
    switch (plugin.state) {
    case PluginState::CHECKED: return {};
    case PluginState::UNRESOLVED: return "no loaded plugin has this URI";
    case PluginState::CRASHED:
        return "a call into the code of the plugin or of its UI crashed; that code was not called again";
    case PluginState::TIMED_OUT:
        return "the check of this URI took longer than " + std::to_string(plugin.timeout_s) + " s";
    case PluginState::KILLED:
        // With no step known, only the signal is named. Otherwise the text tells dying inside a
        // call from dying after it, as in "the check ended with SIGSEGV in instantiation".
        if (plugin.last_step.empty()) return "the check ended with " + plugin.signal;
        return "the check ended with " + plugin.signal + (plugin.in_last_step ? " in " : " after ") + plugin.last_step;
    case PluginState::NOT_STARTED: return "no process could be started for the check";
    case PluginState::NO_REPORT: return "the check ended before handing over all of its results";
    case PluginState::CONFLICT: {
        std::string text = "described by the bundle named, <";
        text += plugin.bundle_uri;
        text += ">, and by <";
        text += plugin.other_bundle;
        text += ">, whose copy lilv loads; not checked, since that may not be the copy meant";
        return text;
    }
    case PluginState::NOT_CHECKED:
        return plugin.signal.empty() ? "not checked: the run was interrupted"
                                     : "not checked: the run was interrupted by " + plugin.signal;
    }
    return {};
}

std::string crash_message(const CrashRecord& crash) {
    std::string text;
    // A plugin's own crash goes unnamed, while a UI is named first, as in "UI <uri> crashed with
    // SIGSEGV in instantiation".
    if (!crash.subject.starts_with("Plugin ")) text = crash.subject + " ";
    return text + crash.how + " in " + crash.step;
}

// Each part ends with its own line break, so leaving out the documentation leaves no blank line.
std::string entry_text(const OutcomeRecord& outcome) {
    std::string text = outcome.message + "\n";
    if (outcome.documentation) text += *outcome.documentation + "\n";
    text += "seeAlso: <" + outcome.see_also + ">\n";
    return text;
}

std::string render_test_list_text() {
    std::string out;
    for (const TestTable& table : test_tables()) {
        for (const TestItem& item : table.tests) {
            out += item.name;
            out += " (";
            out += subject_kind_name(table.subject);
            out += ")\n";
            for (const Finding* finding : item.findings) {
                std::string label = level_name(static_cast<uint32_t>(finding->level));
                // The shift holds only for lower-case ASCII letters, so level_name must give
                // nothing else: 'w' is 119 - 97 + 65 = 87, 'W'.
                for (char& c : label) c = static_cast<char>(c - 'a' + 'A');
                // The message is the catalogue's own text, with no finding at hand to fill it, so
                // a "%s" in it is printed as it stands.
                out += "    [" + label + "]  " + finding->message + "\n";
                out += std::string("              seeAlso: <") + finding->see_also + ">\n";
            }
        }
    }
    return out;
}

}  // namespace vetter
