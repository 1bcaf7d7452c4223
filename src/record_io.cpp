// The records a --jobs child hands to its parent: every field in a fixed
// order, each written as its length, a colon and its bytes, so any text
// (newlines, colons, bytes that are not UTF-8) passes unchanged. A record
// that is cut short, by a child that dies while writing it, reads as nothing.
#include "record_io.h"

#include <charconv>
#include <cstdint>

namespace vetter {
namespace {

constexpr std::string_view MAGIC = "vetter-record-1";
constexpr std::string_view END = "end";

// Appends fields to one string with nothing between them, since each length says where its field
// ends. text("abc") gives "3:abc", number(42) gives "2:42" and flag(true) gives "1:1". Reader has
// to take the fields back in the same order, so a change to one side needs the same change to the
// other.
class Writer {
public:
    void text(std::string_view s) {
        out_ += std::to_string(s.size());
        out_ += ':';
        out_ += s;
    }
    void number(uint64_t n) { text(std::to_string(n)); }
    void flag(bool b) { number(b ? 1 : 0); }
    // The shortest text that reads back as the same double.
    void real(double x) {
        char buf[64];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
        // The shortest form of a double fits well within 64 bytes; the "0" keeps the field present
        // and readable should the conversion fail.
        text(ec == std::errc() ? std::string_view(buf, static_cast<std::size_t>(end - buf)) : "0");
    }
    // The flag keeps an absent string apart from an empty one: absent is "1:0", empty is "1:1"
    // followed by "0:".
    void optional(const std::optional<std::string>& s) {
        flag(s.has_value());
        if (s) text(*s);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Failure is sticky. After the first bad field the input is emptied, so later reads fail too and
// give empty or zero values. Callers can therefore read a whole structure and test ok() once at
// the end. at_end() is also true after a failure, so it says nothing without ok().
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    bool ok() const { return ok_; }

    std::string text() {
        const std::size_t colon = in_.find(':');
        std::size_t n = 0;
        // A colon at position 0 means that the length is missing.
        if (!ok_ || colon == std::string_view::npos || colon == 0) return fail();
        const auto [end, ec] = std::from_chars(in_.data(), in_.data() + colon, n);
        // The length must be digits right up to the colon. The bytes left are compared with n,
        // rather than colon + n with the size, so a huge length cannot overflow the sum. "5:ab"
        // fails because only 2 bytes follow the colon.
        if (ec != std::errc() || end != in_.data() + colon || in_.size() - colon - 1 < n) return fail();
        std::string s(in_.substr(colon + 1, n));
        in_.remove_prefix(colon + 1 + n);
        return s;
    }
    uint64_t number() {
        const std::string s = text();
        uint64_t n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // Refuses an empty field, trailing characters and values over 64 bits. After "12x" n is
        // still 12, so the result counts only while ok() holds.
        if (ec != std::errc() || end != s.data() + s.size()) fail();
        return n;
    }
    // The limit is exclusive. A failed read gives 0, so the casts to enums below get a value in
    // range even from damaged input.
    uint64_t below(uint64_t limit) {
        const uint64_t n = number();
        if (n >= limit) fail();
        return ok_ ? n : 0;
    }
    bool flag() { return below(2) == 1; }
    double real() {
        const std::string s = text();
        double x = 0.0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
        if (ec != std::errc() || end != s.data() + s.size()) fail();
        return x;
    }
    std::optional<std::string> optional() {
        if (!flag()) return std::nullopt;
        return text();
    }
    bool at_end() const { return in_.empty(); }

private:
    // Returns an empty string so that text() can fail in one statement; the numeric readers ignore
    // it.
    std::string fail() {
        ok_ = false;
        in_ = {};
        return {};
    }

    std::string_view in_;
    bool ok_ = true;
};

constexpr std::string_view EVENT_MAGIC = "vetter-event-1";
// The enum counts serve as exclusive limits for below(), so a number past the last enumerator is
// refused before it is cast.
constexpr uint64_t N_STATUS = STATUS_COUNT;
constexpr uint64_t N_KINDS = SUBJECT_KIND_COUNT;
constexpr uint64_t N_STATES = PLUGIN_STATE_COUNT;

void write_place(Writer& w, const std::optional<RunPlace>& place) {
    w.flag(place.has_value());
    if (!place) return;
    w.real(place->rate);
    w.number(place->length);
    w.number(place->seed);
    w.text(place->phase);
}

std::optional<RunPlace> read_place(Reader& r) {
    if (!r.flag()) return std::nullopt;
    RunPlace place;
    place.rate = r.real();
    place.length = static_cast<uint32_t>(r.below(UINT32_MAX));
    // Widened to 64 bits before adding 1, which would otherwise wrap to 0 and refuse every seed.
    // This way each 32-bit value is accepted.
    place.seed = static_cast<uint32_t>(r.below(uint64_t{UINT32_MAX} + 1));
    place.phase = r.text();
    return place;
}

void write_outcome(Writer& w, const OutcomeRecord& o) {
    w.text(o.test);
    w.number(static_cast<uint64_t>(o.status));
    w.number(o.level);
    w.flag(o.shown);
    w.flag(o.fails);
    w.text(o.message);
    w.text(o.see_also);
    w.optional(o.hint);
    w.optional(o.documentation);
    // Shifted by one because fields hold unsigned numbers: -1 (no override) is written as 0 and 3
    // as 4. read_outcome subtracts the 1 again.
    w.number(static_cast<uint64_t>(o.override_index) + 1);
    w.optional(o.justification);
    w.flag(o.location.has_value());
    if (o.location) {
        w.text(o.location->file);
        w.number(o.location->line);
        w.number(o.location->column);
    }
    write_place(w, o.run);
    w.optional(o.reproduce);
}

OutcomeRecord read_outcome(Reader& r) {
    OutcomeRecord o;
    o.test = r.text();
    o.status = static_cast<Status>(r.below(N_STATUS));
    o.level = static_cast<uint32_t>(r.below(UINT32_MAX));
    o.shown = r.flag();
    o.fails = r.flag();
    o.message = r.text();
    o.see_also = r.text();
    o.hint = r.optional();
    o.documentation = r.optional();
    o.override_index = static_cast<int>(r.below(UINT32_MAX)) - 1;
    o.justification = r.optional();
    if (r.flag()) {
        SourceLocation& at = o.location.emplace();
        at.file = r.text();
        at.line = static_cast<uint32_t>(r.below(UINT32_MAX));
        at.column = static_cast<uint32_t>(r.below(UINT32_MAX));
    }
    o.run = read_place(r);
    o.reproduce = r.optional();
    return o;
}

void write_subject(Writer& w, const SubjectRecord& s) {
    w.number(static_cast<uint64_t>(s.kind));
    w.text(s.uri);
    w.number(s.index);
    w.text(s.symbol);
    w.flag(s.writable);
    w.flag(s.checked);
    w.flag(s.reported);
    w.flag(s.pass);
    w.flag(s.run_cost_ns.has_value());
    if (s.run_cost_ns) w.real(*s.run_cost_ns);
    w.number(s.outcomes.size());
    for (const OutcomeRecord& o : s.outcomes) write_outcome(w, o);
}

SubjectRecord read_subject(Reader& r) {
    SubjectRecord s;
    s.kind = static_cast<SubjectKind>(r.below(N_KINDS));
    s.uri = r.text();
    s.index = static_cast<uint32_t>(r.below(UINT32_MAX));
    s.symbol = r.text();
    s.writable = r.flag();
    s.checked = r.flag();
    s.reported = r.flag();
    s.pass = r.flag();
    if (r.flag()) s.run_cost_ns = r.real();
    const uint64_t n = r.number();
    // The count comes from the input, so the loop also stops at the first failure; a damaged count
    // cannot keep it adding empty outcomes.
    for (uint64_t i = 0; i < n && r.ok(); ++i) s.outcomes.push_back(read_outcome(r));
    return s;
}

}  // namespace

namespace {

// The record, or without its subjects: the head that begins and ends a
// child's events.
std::string plugin_text(const PluginRecord& plugin, bool with_subjects) {
    Writer w;
    w.text(MAGIC);
    w.text(plugin.uri);
    w.number(static_cast<uint64_t>(plugin.state));
    w.flag(plugin.pass);
    w.flag(plugin.complete);
    w.text(plugin.bundle_uri);
    w.text(plugin.data_file);
    w.text(plugin.signal);
    w.flag(plugin.crash.has_value());
    if (plugin.crash) {
        w.text(plugin.crash->subject);
        w.text(plugin.crash->how);
        w.text(plugin.crash->step);
        write_place(w, plugin.crash->run);
        w.optional(plugin.crash->reproduce);
    }
    w.text(plugin.other_bundle);
    // Without subjects a count of 0 is still written, so parse_plugin reads a head with the same
    // code as a whole record.
    w.number(with_subjects ? plugin.subjects.size() : 0);
    if (with_subjects) {
        for (const SubjectRecord& s : plugin.subjects) write_subject(w, s);
    }
    w.text(END);
    return w.take();
}

}  // namespace

std::string serialise_plugin(const PluginRecord& plugin) { return plugin_text(plugin, true); }

std::optional<PluginRecord> parse_plugin(std::string_view text) {
    Reader r(text);
    if (r.text() != MAGIC) return std::nullopt;
    PluginRecord plugin;
    plugin.uri = r.text();
    plugin.state = static_cast<PluginState>(r.below(N_STATES));
    plugin.pass = r.flag();
    plugin.complete = r.flag();
    plugin.bundle_uri = r.text();
    plugin.data_file = r.text();
    plugin.signal = r.text();
    if (r.flag()) {
        CrashRecord crash;
        crash.subject = r.text();
        crash.how = r.text();
        crash.step = r.text();
        crash.run = read_place(r);
        crash.reproduce = r.optional();
        plugin.crash = std::move(crash);
    }
    plugin.other_bundle = r.text();
    const uint64_t n = r.number();
    for (uint64_t i = 0; i < n && r.ok(); ++i) plugin.subjects.push_back(read_subject(r));
    // The end marker must be the last field. Reading it comes first, since it moves the input on
    // before at_end() is asked; bytes after it make the record invalid.
    if (r.text() != END || !r.ok() || !r.at_end()) return std::nullopt;
    return plugin;
}

namespace {

// Has no markers of its own, as it travels only as the payload of an event, which supplies them.
std::string serialise_subject(const SubjectRecord& subject) {
    Writer w;
    write_subject(w, subject);
    return w.take();
}

std::optional<SubjectRecord> parse_subject(std::string_view text) {
    Reader r(text);
    SubjectRecord subject = read_subject(r);
    if (!r.ok() || !r.at_end()) return std::nullopt;
    return subject;
}

}  // namespace

std::string serialise_event(ChildEvent::Kind kind, uint64_t chatter, const PluginRecord& plugin,
                            const SubjectRecord* subject) {
    Writer w;
    w.text(EVENT_MAGIC);
    w.number(static_cast<uint64_t>(kind));
    w.number(chatter);
    // The payload is nested as a single text field, so its own lengths and colons are plain bytes
    // to the event's reader.
    w.text(kind == ChildEvent::Kind::SUBJECT && subject != nullptr ? serialise_subject(*subject)
                                                                   : plugin_text(plugin, false));
    w.text(END);
    return w.take();
}

// Events lie end to end, so one reader walks through them all. A cut or damaged event ends the
// loop, and those before it are kept.
std::vector<ChildEvent> parse_events(std::string_view text) {
    std::vector<ChildEvent> events;
    Reader r(text);
    while (!r.at_end()) {
        if (r.text() != EVENT_MAGIC) break;
        ChildEvent event;
        // 3 is the number of ChildEvent kinds and must grow with that enum.
        event.kind = static_cast<ChildEvent::Kind>(r.below(3));
        event.chatter = r.number();
        const std::string payload = r.text();
        // Checked before the payload is parsed, so an event cut off after its payload is dropped
        // too.
        if (r.text() != END || !r.ok()) break;
        if (event.kind == ChildEvent::Kind::SUBJECT) {
            std::optional<SubjectRecord> subject = parse_subject(payload);
            if (!subject) break;
            event.subject = std::move(*subject);
        } else {
            std::optional<PluginRecord> plugin = parse_plugin(payload);
            if (!plugin) break;
            event.plugin = std::move(*plugin);
        }
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace vetter
