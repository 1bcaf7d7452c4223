// The checks of the runtime table. The host runs fresh instances of the
// plugin (host_run_plugin) and shows every run() call to an observer here,
// which keeps the first sign of each fault; the checks then judge what it
// kept.
#include "checks/runtime.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/subjects.h"
#include "run_plan.h"
#include "run_stimulus.h"

namespace vetter {

namespace {

// Two-way choice: a signal other than SILENCE reads as "noise", so a further RunSignal value would
// need its own branch here.
const char* signal_text(RunSignal signal) { return signal == RunSignal::SILENCE ? "silence" : "noise"; }

// Decides which ports are counted in samples and tested for unwritten and denormal output; the
// other kinds are counted in floats of their buffer.
bool is_signal(RunPortKind kind) { return kind == RunPortKind::AUDIO || kind == RunPortKind::CV; }

// Compares the bit pattern, since == would call a NaN unequal to itself and take 0.0 and -0.0 for
// the same value.
bool has_bits(float value, uint32_t bits) { return std::bit_cast<uint32_t>(value) == bits; }

// "44100 Hz, noise, in place", and in the phases that move controls the
// phase and the values in force ("48000 Hz, noise, extremes, gain at its
// maximum 24").
std::string block_text(const RunBlock& block) {
    // The cast drops the fraction that std::to_string prints for a double: 44100.0 gives "44100",
    // not "44100.000000".
    std::string text = std::to_string(static_cast<long>(block.rate));
    text += " Hz, ";
    text += signal_text(block.signal);
    if (block.in_place) text += ", in place";
    if (!block.setting.empty()) {
        text += ", ";
        text += block.setting;
    }
    return text;
}

// Where a sample is: "out at sample 3 of 17, 44100 Hz, noise". Samples
// before the block have negative numbers; ports that hold no samples count
// floats of their buffer.
std::string place(const RunBlock& block, const RunPortView& port, long index) {
    // For audio and CV the total is the length run() was asked for; for the other kinds it is the
    // size of the port's own buffer, which need not follow the block length.
    const bool samples = is_signal(port.kind);
    std::string text = port.symbol;
    text += samples ? " at sample " : " at float ";
    text += std::to_string(index);
    text += " of ";
    text += std::to_string(samples ? block.length : port.block.size());
    return text + ", " + block_text(block);
}

// What it takes to find the block again: rate, length, seed and phase. The port and the sample are
// in the text only.
RunPlace place_of(const RunBlock& block) { return {block.rate, block.length, block.seed, block.phase}; }

// A filled slot is left alone, so the sighting is the earliest in the order in which the host
// shows blocks and the loops below walk ports and floats. Callers can report every hit without
// asking whether one is kept already.
void keep_first(Sighting& slot, const RunBlock& block, std::string text) {
    if (!slot) slot = RunSighting{std::move(text), place_of(block)};
}

// Every runtime finding's detail ends in the seed it was seen with.
Verdict run_verdict(const Finding* finding, std::string text, RunPlace place) {
    // The seed is read before the place is moved into the verdict on the next line.
    text += ", seed " + std::to_string(place.seed);
    return {finding, std::move(text), std::move(place)};
}

}  // namespace

// Once for each rate, whichever seeds were played.
void RunObservations::instantiation_failed(double rate, uint32_t) {
    // Rates are compared exactly and appended in the order they were refused, so the front of the
    // list is the first one. A rate refused again under another seed adds nothing.
    if (std::find(refused_rates.begin(), refused_rates.end(), rate) == refused_rates.end())
        refused_rates.push_back(rate);
}

// Each port gets one look at its contents, chosen by its direction, and one at the guard floats
// around its buffer, which apply to inputs and outputs alike. The real-time calls belong to the
// whole block and are added up after the ports.
void RunObservations::block(const RunBlock& block) {
    for (const RunPortView& port : block.ports) {
        if (port.output) {
            look_at_output(block, port);
        } else {
            look_at_input(block, port);
        }
        look_at_guards(block, port);
    }
    // The total so far is still 0 only at the first block that made a call, so its details are
    // kept once. This must stay ahead of the addition below, or the condition could not hold for
    // that block. rt_first keeps the pointer and not a copy, so the name has to live as long as
    // these observations.
    if (block.rt.calls != 0 && rt_calls == 0) {
        rt_first = block.rt.first;
        rt_from = block.rt_from;
        rt_place = place_of(block);
        rt_block = block_text(block);
    }
    rt_calls += block.rt.calls;
}

void RunObservations::look_at_output(const RunBlock& block, const RunPortView& port) {
    // Control outputs stay in, because they must be finite too; the tests for unwritten and
    // denormal values below leave them out by asking is_signal again. Buffers of the remaining
    // kinds are not judged as numbers.
    if (!is_signal(port.kind) && port.kind != RunPortKind::CONTROL) return;
    for (std::size_t i = 0; i < port.block.size(); ++i) {
        const float v = port.block[i];
        const auto index = static_cast<long>(i);
        // Tested before the value is judged as a number, so a float that still holds the marker
        // counts as unwritten and as nothing else, whatever number the marker's bits make. An
        // in-place output is left out: its buffer is shared with an input and held the input's
        // samples before the run, not the marker.
        if (is_signal(port.kind) && !port.in_place && has_bits(v, RUN_UNWRITTEN_BITS)) {
            keep_first(unwritten, block, place(block, port, index));
        } else if (!std::isfinite(v)) {
            keep_first(non_finite, block, control_value_text(v) + " in " + place(block, port, index));
        } else if (is_signal(port.kind) && block.signal == RunSignal::SILENCE && std::fpclassify(v) == FP_SUBNORMAL) {
            keep_first(denormal, block, control_value_text(v) + " in " + place(block, port, index));
        }
    }
}

void RunObservations::look_at_input(const RunBlock& block, const RunPortView& port) {
    // An in-place input is also an output, so changes to it are expected. Where the copy of what
    // was sent differs in size from the buffer, there is nothing to hold the floats against, and
    // the port is skipped.
    if (port.in_place || port.sent.size() != port.block.size()) return;
    for (std::size_t i = 0; i < port.block.size(); ++i) {
        // Compared as bits: a NaN sent and left alone still agrees with itself, and a 0.0 turned
        // into -0.0 counts as a write.
        if (std::bit_cast<uint32_t>(port.block[i]) == std::bit_cast<uint32_t>(port.sent[i])) continue;
        keep_first(input_modified, block, place(block, port, static_cast<long>(i)));
        return;
    }
}

namespace {

// The floats of a control port's buffer from its value to the last one
// changed after it (0 when none changed): what a plugin that takes the port
// for an audio buffer wrote.
std::size_t control_extent(const RunPortView& port) {
    // Scans from the far end, so the first changed float met is the last one written, and
    // unchanged floats before it still count as part of the extent. With a value of one float and
    // guard_after[15] the last changed, i is 16 and the result 1 + 16 = 17, which next to a block
    // length of 17 shows the port was used as an audio buffer.
    for (std::size_t i = port.guard_after.size(); i > 0; --i) {
        // The first `spare` floats after the value were filled with spare_bits and the rest with
        // the guard pattern; i is one past the index, hence <= and not <.
        const uint32_t held = i <= port.spare ? port.spare_bits : RUN_GUARD_BITS;
        if (!has_bits(port.guard_after[i - 1], held)) return port.block.size() + i;
    }
    return 0;
}

}  // namespace

void RunObservations::look_at_guards(const RunBlock& block, const RunPortView& port) {
    const auto before = static_cast<long>(port.guard_before.size());
    for (std::size_t i = 0; i < port.guard_before.size(); ++i) {
        if (has_bits(port.guard_before[i], RUN_GUARD_BITS)) continue;
        // Gives a negative position: with 16 guard floats in front, a hit at i = 15 is sample -1,
        // the one just before the block.
        keep_first(outside, block, place(block, port, static_cast<long>(i) - before));
        break;
    }
    // What follows a control port's value is judged by its extent and reported as a fault of its
    // own. The return below keeps these ports from the scan after it, which expects the guard
    // pattern everywhere and would take the spare floats, filled with spare_bits, for stray
    // writes.
    if (port.kind == RunPortKind::CONTROL) {
        if (const std::size_t written = control_extent(port); written != 0) {
            keep_first(control_overrun, block,
                       std::string(port.symbol) + ": " + std::to_string(written) + " floats written in a block of " +
                           std::to_string(block.length) + ", " + block_text(block));
        }
        return;
    }
    // Positions after the buffer carry on from its size: with 256 floats, a hit at i = 0 is number
    // 256, one past the last valid index 255.
    const auto after = static_cast<long>(port.block.size());
    for (std::size_t i = 0; i < port.guard_after.size(); ++i) {
        if (has_bits(port.guard_after[i], RUN_GUARD_BITS)) continue;
        keep_first(outside, block, place(block, port, after + static_cast<long>(i)));
        return;
    }
}

namespace {

Verdict report_first(const Sighting& seen, const Finding* finding) {
    // An empty sighting gives the null verdict, which is how these checks say that they found
    // nothing.
    if (!seen) return nullptr;
    return run_verdict(finding, seen->text, seen->place);
}

}  // namespace

// ---- Run Instantiation

constexpr Finding run_not_instantiated{
    LEVEL_WARN, 0, "failed to instantiate at %s", LV2_CORE_URI,
    "The plugin instantiates at 48000 Hz, but not at every common sample rate; hosts run at the rate of "
    "the audio interface."};

constexpr const Finding* run_instantiation_findings[] = {&run_not_instantiated};

static Verdict check_run_instantiation(const RunSubject& s) {
    // Refusals at several rates make one verdict that lists them all, as in "44100 Hz, 96000 Hz".
    if (s.seen.refused_rates.empty()) return nullptr;
    std::string rates;
    for (const double rate : s.seen.refused_rates) {
        if (!rates.empty()) rates += ", ";
        rates += std::to_string(static_cast<long>(rate)) + " Hz";
    }
    // A narrowed run that repeats it plays the first rate refused.
    return run_verdict(&run_not_instantiated, rates, {s.seen.refused_rates.front(), 0, s.seen.refused_seed, {}});
}

// ---- Run Output Written

constexpr Finding run_unwritten{LEVEL_FAIL, 0, "output not written: %s", LV2_CORE__AudioPort,
                                "run() must write every sample of every audio and CV output, silence "
                                "included: hosts do not clear output buffers."};

constexpr const Finding* run_output_written_findings[] = {&run_unwritten};

static Verdict check_run_output_written(const RunSubject& s) { return report_first(s.seen.unwritten, &run_unwritten); }

// ---- Run Finite Output

constexpr Finding run_non_finite{LEVEL_FAIL, 0, "output not finite: %s", LV2_CORE__AudioPort,
                                 "A NaN or an infinity on an output spreads through every plugin after it. "
                                 "Look for divisions by zero, logarithms of zero and state that is not "
                                 "initialised in activate()."};

constexpr const Finding* run_finite_output_findings[] = {&run_non_finite};

static Verdict check_run_finite_output(const RunSubject& s) { return report_first(s.seen.non_finite, &run_non_finite); }

// ---- Run Denormal Output

constexpr Finding run_denormal{LEVEL_WARN, 0, "denormal output after silence: %s", LV2_CORE__AudioPort,
                               "Decaying feedback reaches denormal numbers, which most processors compute "
                               "slowly. Flush small values to zero or add a tiny offset."};

constexpr const Finding* run_denormal_output_findings[] = {&run_denormal};

static Verdict check_run_denormal_output(const RunSubject& s) { return report_first(s.seen.denormal, &run_denormal); }

// ---- Run Buffer Bounds

constexpr Finding run_outside{LEVEL_FAIL, 0, "write outside the block: %s", LV2_CORE__AudioPort,
                              "run() may touch only as many samples as it is asked for; the buffers "
                              "a host connects may be larger, and what follows them is not the plugin's."};

constexpr Finding run_control_overrun{
    LEVEL_FAIL, 0, "control port written past its value: %s", LV2_CORE__ControlPort,
    "A control port is one float, but run() wrote more into it, as into an audio buffer. A host hands each "
    "control port the address of a single float, so the rest lands in whatever memory follows it."};

constexpr const Finding* run_buffer_bounds_findings[] = {&run_outside, &run_control_overrun};

// A block written into a control port corrupts memory in any host: it goes
// before a stray sample.
static Verdict check_run_buffer_bounds(const RunSubject& s) {
    // One verdict per check: while an overrun of a control port is kept, a write outside another
    // buffer is not reported, even if it was seen earlier in the runs.
    if (s.seen.control_overrun) return report_first(s.seen.control_overrun, &run_control_overrun);
    return report_first(s.seen.outside, &run_outside);
}

// ---- Run Input Untouched

constexpr Finding run_input_modified{LEVEL_FAIL, 0, "input modified: %s", LV2_CORE__InputPort,
                                     "A plugin must not write to its inputs: hosts hand the same buffer to "
                                     "other plugins. Copy the input first if it is needed as scratch space."};

constexpr const Finding* run_input_untouched_findings[] = {&run_input_modified};

static Verdict check_run_input_untouched(const RunSubject& s) {
    return report_first(s.seen.input_modified, &run_input_modified);
}

// ---- Run Real-Time

constexpr Finding run_rt_promise_broken{
    LEVEL_FAIL, 0, "run() breaks lv2:hardRTCapable: %s", LV2_CORE__hardRTCapable,
    "The plugin is advertised as real-time safe, but run() allocates, frees or waits for a lock. Allocate "
    "in instantiate() or activate(), and hand blocking work to the worker."};
constexpr Finding run_rt_unsafe{LEVEL_WARN, 0, "run() not real-time safe: %s", LV2_CORE__hardRTCapable,
                                "Hosts call run() in a real-time thread, where allocating, freeing or "
                                "waiting for a lock can make the audio drop out."};

// Both findings stand for the same calls; the check picks one of them by what the plugin declares.
constexpr const Finding* run_real_time_findings[] = {&run_rt_promise_broken, &run_rt_unsafe};

// Counted on the thread of run(), while it runs: malloc and the rest of the
// allocator, and waiting for a mutex or a read-write lock.
static Verdict check_run_real_time(const RunSubject& s) {
    // The count covers all blocks of all runs, while the function, its caller and the block named
    // are those of the first call: "3 calls, the first to malloc from foo in a block of 64, 48000
    // Hz, noise".
    const uint64_t calls = s.seen.rt_calls;
    if (calls == 0) return nullptr;
    std::string detail = std::to_string(calls) + (calls == 1 ? " call" : " calls") + ", the first to " +
                         (s.seen.rt_first != nullptr ? s.seen.rt_first : "an unknown function");
    if (!s.seen.rt_from.empty()) detail += " from " + s.seen.rt_from;
    detail += " in a block of " + std::to_string(s.seen.rt_place.length) + ", " + s.seen.rt_block;
    // lilv answers true whether the feature is listed as required or as optional. A plugin that
    // declares it fails, as it breaks its own promise; one that does not gets a warning for the
    // same calls.
    const bool promised = lilv_plugin_has_feature(s.plugin.plugin, s.plugin.node(LV2__hardRTCapable));
    return run_verdict(promised ? &run_rt_promise_broken : &run_rt_unsafe, std::move(detail), s.seen.rt_place);
}

// ---- Run State Restore

constexpr Finding run_state_save_failed{LEVEL_FAIL, 0, "state save failed: %s", LV2_STATE__interface,
                                        "save() of the state interface did not succeed with the store "
                                        "function of a host."};
constexpr Finding run_state_restore_failed{LEVEL_FAIL, 0, "state restore failed: %s", LV2_STATE__interface,
                                           "restore() did not accept the state that save() stored."};
constexpr Finding run_state_lost{LEVEL_FAIL, 0, "state property lost in save and restore: %s", LV2_STATE__interface,
                                 "restore() must read back every property that save() stores, so that "
                                 "saving again gives the same state."};
constexpr Finding run_state_changed{LEVEL_FAIL, 0, "state property changed in save and restore: %s",
                                    LV2_STATE__interface,
                                    "Saving a restored state must give the values that were restored, "
                                    "with their types."};
constexpr Finding run_state_gained{LEVEL_FAIL, 0, "state property appeared in save and restore: %s",
                                   LV2_STATE__interface,
                                   "Saving a restored state gave a property that the first save did not."};

namespace {

std::string status_text(LV2_State_Status status) {
    // There is no default case, so compilers that check switches over enums can point out a status
    // added later. The status comes from the plugin and may be a number outside the enum; that
    // falls through to the text after the switch.
    switch (status) {
    case LV2_STATE_SUCCESS: return "LV2_STATE_SUCCESS";
    case LV2_STATE_ERR_UNKNOWN: return "LV2_STATE_ERR_UNKNOWN";
    case LV2_STATE_ERR_BAD_TYPE: return "LV2_STATE_ERR_BAD_TYPE";
    case LV2_STATE_ERR_BAD_FLAGS: return "LV2_STATE_ERR_BAD_FLAGS";
    case LV2_STATE_ERR_NO_FEATURE: return "LV2_STATE_ERR_NO_FEATURE";
    case LV2_STATE_ERR_NO_PROPERTY: return "LV2_STATE_ERR_NO_PROPERTY";
    case LV2_STATE_ERR_NO_SPACE: return "LV2_STATE_ERR_NO_SPACE";
    }
    return "status " + std::to_string(static_cast<int>(status));
}

std::string key_text(const RunSubject& s, uint32_t key) {
    const LV2_URID_Unmap* unmap = s.plugin.world.unmap();
    // The unmap feature returns null for a number that was never mapped, which a plugin can well
    // store as a key or type; the number itself is shown then.
    const char* uri = unmap->unmap(unmap->handle, key);
    return uri != nullptr ? uri : "URID " + std::to_string(key);
}

constexpr std::size_t SHOWN_CHARS = 40;  // of a text value
constexpr std::size_t SHOWN_BYTES = 16;  // of any other value

// A number of the size its atom type has, as it was stored.
template <class T>
std::optional<T> scalar(const StateProperty& p) {
    // A plugin may store a size that does not fit the type it names. Such a value gives nothing
    // here, and the caller shows its raw bytes instead.
    if (p.value.size() != sizeof(T)) return std::nullopt;
    T v{};
    // Copied rather than read through a cast pointer, because the bytes of the vector are not an
    // object of type T and need not be aligned for one.
    std::memcpy(&v, p.value.data(), sizeof v);
    return v;
}

std::string number_text(double v) {
    // Nine significant digits are enough to tell any two different floats apart, and the longest
    // result, sign and exponent included, fits well within 32 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// Where two values first differ, less a little to show what leads up to it:
// the start of what a shortened value shows.
std::size_t shown_from(const StateProperty& a, const StateProperty& b) {
    // Only the common length is compared, so when one value is the start of the other, the
    // difference is taken to be where the shorter one ends.
    const auto end = std::min(a.value.size(), b.value.size());
    std::size_t at = 0;
    while (at < end && a.value[at] == b.value[at]) ++at;
    // A first difference at byte 20 starts the text at 12, so eight equal bytes lead up to it; one
    // at byte 5 starts it at 0 and nothing is cut in front.
    constexpr std::size_t LEAD = 8;
    return at > LEAD ? at - LEAD : 0;
}

// A value as its atom type reads, shortened: numbers and URIDs as such,
// texts in quotes, 40 characters from `from` on, anything else as its size
// and 16 bytes from `from` on in hexadecimal. "..." stands for what is cut.
std::string state_value_text(const RunSubject& s, const StateProperty& p, std::size_t from) {
    const std::string type = key_text(s, p.type);
    // Types are compared as URIs, since p.type is a number that has a meaning only through the
    // URID map of this world.
    const auto is = [&](const char* uri) { return type == uri; };
    // atom:Bool has the same 32-bit body as atom:Int, with zero for false. In this and the other
    // number branches, a value of the wrong size returns nothing and runs on to the hexadecimal
    // form at the end.
    if (is(LV2_ATOM__Int) || is(LV2_ATOM__Bool)) {
        if (const auto v = scalar<int32_t>(p))
            return is(LV2_ATOM__Bool) ? (*v != 0 ? "true" : "false") : std::to_string(*v);
    } else if (is(LV2_ATOM__Long)) {
        if (const auto v = scalar<int64_t>(p)) return std::to_string(*v);
    } else if (is(LV2_ATOM__Float)) {
        if (const auto v = scalar<float>(p)) return number_text(static_cast<double>(*v));
    } else if (is(LV2_ATOM__Double)) {
        if (const auto v = scalar<double>(p)) return number_text(*v);
    } else if (is(LV2_ATOM__URID)) {
        if (const auto v = scalar<uint32_t>(p)) return "<" + key_text(s, *v) + ">";
    } else if (is(LV2_ATOM__String) || is(LV2_ATOM__Path) || is(LV2_ATOM__URI) || is(LV2_ATOM__Literal)) {
        // Stops at the first NUL, so the terminator usually stored with a string is not shown, nor
        // is what may follow it.
        const std::string text(p.value.begin(), std::find(p.value.begin(), p.value.end(), '\0'));
        // `from` counts bytes of the whole value and can lie past the NUL that ended the text;
        // substr() throws when its start is beyond the end, so it is held to the size. For a text
        // of 60 characters and from = 12, characters 12 to 51 are shown, with "..." on both sides.
        const std::size_t start = std::min(from, text.size());
        std::string shown = text.substr(start, SHOWN_CHARS);
        if (start > 0) shown = "..." + shown;
        if (start + SHOWN_CHARS < text.size()) shown += "...";
        return "\"" + shown + "\"";
    }
    std::string bytes = std::to_string(p.value.size()) + (p.value.size() == 1 ? " byte" : " bytes");
    // An empty value reads "0 bytes", without a colon that nothing would follow.
    if (p.value.empty()) return bytes;
    bytes += ":";
    const std::size_t start = std::min(from, p.value.size());
    if (start > 0) bytes += " ...";
    for (std::size_t i = start; i < p.value.size() && i < start + SHOWN_BYTES; ++i) {
        // Room for a space, two digits and the terminator.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", p.value[i]);
        bytes += hex;
    }
    if (start + SHOWN_BYTES < p.value.size()) bytes += " ...";
    return bytes;
}

// "saved 3" or, when the two saves differ in type, "saved 3 (atom:Int)".
std::string saved_text(const RunSubject& s, const char* which, const StateProperty& p, bool with_type,
                       std::size_t from = 0) {
    std::string text = std::string(which) + " " + state_value_text(s, p, from);
    // Without the type, an Int 3 that comes back as a Float 3 would read the same on both sides of
    // the finding.
    if (with_type) text += " (" + key_text(s, p.type) + ")";
    return text;
}

// The last value stored under a key.
const StateProperty* find_property(const std::vector<StateProperty>& props, uint32_t key) {
    // Searched from the back, as a later store under the same key replaces the earlier one. The
    // result points into props and is valid only while that vector is left unchanged.
    for (auto p = props.rbegin(); p != props.rend(); ++p) {
        if (p->key == key) return &*p;
    }
    return nullptr;
}

// The length is 0 because a save and restore belongs to no block.
RunPlace state_place(const StateRoundTrip& trip) { return {trip.rate, 0, trip.seed, PHASE_STATE}; }

// The key, and the value each save gave it.
Verdict compare_states(const RunSubject& s, const StateRoundTrip& trip) {
    const RunPlace place = state_place(trip);
    // Walks the first save for properties that are lost or changed, and returns at the first; only
    // when every one came back the same does the second loop look for keys that are new. One round
    // trip thus gives at most one verdict, and a loss or change goes before a gain.
    for (const StateProperty& p : trip.first) {
        const StateProperty* again = find_property(trip.second, p.key);
        if (again == nullptr)
            return run_verdict(&run_state_lost, key_text(s, p.key) + ", " + saved_text(s, "saved", p, false), place);
        if (again->type != p.type || again->value != p.value) {
            const bool types = again->type != p.type;
            // With different types the bytes are not comparable, so both values are shown from
            // their start, each with its type. With the same type both are cut at the same point,
            // shortly before they part, so that the difference is visible in long values.
            const std::size_t from = types ? 0 : shown_from(p, *again);
            return run_verdict(&run_state_changed,
                               key_text(s, p.key) + ", " + saved_text(s, "saved", p, types, from) + ", " +
                                   saved_text(s, "saved again", *again, types, from),
                               place);
        }
    }
    for (const StateProperty& p : trip.second) {
        if (find_property(trip.first, p.key) != nullptr) continue;
        return run_verdict(&run_state_gained, key_text(s, p.key) + ", " + saved_text(s, "saved again", p, false),
                           place);
    }
    return nullptr;
}

Verdict state_failure(const Finding* finding, LV2_State_Status status, const StateRoundTrip& trip) {
    return run_verdict(finding, status_text(status), state_place(trip));
}

}  // namespace

constexpr const Finding* run_state_restore_findings[] = {&run_state_save_failed, &run_state_restore_failed,
                                                         &run_state_lost, &run_state_changed, &run_state_gained};

// A second instance that could not be made is the instantiation check's.
static Verdict check_run_state_restore(const RunSubject& s) {
    // Without a recorded round trip there is nothing to judge, and the check gives no finding.
    if (!s.seen.state) return nullptr;
    const StateRoundTrip& trip = *s.seen.state;
    // The steps are judged in the order they depend on each other: the first save, the second
    // instance, the restore into it, and its save. The two saves are compared only after all of
    // them succeeded, since a failed step leaves no state worth comparing.
    if (trip.saved != LV2_STATE_SUCCESS) return state_failure(&run_state_save_failed, trip.saved, trip);
    if (!trip.fresh_instance) return nullptr;
    if (trip.restored != LV2_STATE_SUCCESS) return state_failure(&run_state_restore_failed, trip.restored, trip);
    if (trip.saved_again != LV2_STATE_SUCCESS) return state_failure(&run_state_save_failed, trip.saved_again, trip);
    return compare_states(s, trip);
}

// ---- Run Determinism, Run Reactivation, Run Threads

namespace {

// Two takes of the same input.
struct TakePair {
    // References into the RunReplays the takes came from, so a pair must not outlive it; the pairs
    // here are used up within the call that makes them.
    const RunTake& expected;
    const RunTake& got;
};

bool is_complete(const RunReplays& seen, const RunTake& take) {
    std::size_t floats = 0;
    // A take holds the floats of all outputs for each block in turn. Two audio outputs of 256 and
    // one control output make 513 floats a block, so over 8 blocks a complete take has 4104. A
    // plugin without output floats has no complete take, which keeps two empty ones from being
    // compared.
    for (const RunTakeOutput& o : seen.outputs) floats += o.floats;
    return floats != 0 && take.size() == floats * seen.blocks;
}

// Bit for bit, so that NaNs of the same payload agree.
bool same_bits(std::span<const float> a, std::span<const float> b) {
    // The form of std::equal with both ends also compares the lengths, so spans of different size
    // are unequal and neither is read past its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](float x, float y) { return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); });
}

std::string replay_where(const RunReplays& seen) {
    return std::to_string(static_cast<long>(seen.rate)) + " Hz, " + signal_text(seen.signal) +
           (seen.notes ? " and notes" : "");
}

// "out at sample 3 of 256 in block 2 of 8, 48000 Hz, noise"; a control
// output has no samples. The values are left out: a plugin that seeds a
// generator of its own from the clock gives other ones in every run.
std::string replay_place(const RunReplays& seen, const RunTakeOutput& output, uint32_t block, uint32_t index) {
    std::string text = output.symbol;
    if (output.floats > 1) text += " at sample " + std::to_string(index) + " of " + std::to_string(output.floats);
    // Blocks are counted from 1 in the text and from 0 in the code, while samples are counted from
    // 0 in both.
    text += " in block " + std::to_string(block + 1) + " of " + std::to_string(seen.blocks) + ", ";
    return text + replay_where(seen);
}

// Where two complete takes first differ; nothing when they agree or one of
// them is incomplete.
std::optional<std::string> first_difference(const RunReplays& seen, const TakePair& pair) {
    // The loops below index both takes without a bounds check and rely on this test for it.
    if (!is_complete(seen, pair.expected) || !is_complete(seen, pair.got)) return std::nullopt;
    // A running position through the layout of a take: block by block, and within a block output
    // by output. With outputs of 256 and 1 floats, the second output of the second block is at 257
    // + 256 = 513.
    std::size_t i = 0;
    for (uint32_t block = 0; block < seen.blocks; ++block) {
        for (const RunTakeOutput& output : seen.outputs) {
            for (uint32_t k = 0; k < output.floats; ++k, ++i) {
                if (std::bit_cast<uint32_t>(pair.expected[i]) == std::bit_cast<uint32_t>(pair.got[i])) continue;
                return replay_place(seen, output, block, k);
            }
        }
    }
    return std::nullopt;
}

// Whether an output differs anywhere between two complete takes.
bool output_differs(const RunReplays& seen, const TakePair& pair, std::size_t output) {
    if (!is_complete(seen, pair.expected) || !is_complete(seen, pair.got)) return false;
    const std::span<const float> expected = pair.expected;
    const std::span<const float> got = pair.got;
    std::size_t i = 0;
    for (uint32_t block = 0; block < seen.blocks; ++block) {
        for (std::size_t o = 0; o < seen.outputs.size(); ++o) {
            const uint32_t floats = seen.outputs[o].floats;
            if (o == output && !same_bits(expected.subspan(i, floats), got.subspan(i, floats))) return true;
            // Advances past the outputs that are not asked about as well, or the next span would
            // start in the wrong output.
            i += floats;
        }
    }
    return false;
}

// Each instance on two threads against its own pass alone after a
// deactivate() and activate(); looked at only when an instance starts over
// in activate(), since otherwise the passes differ anyway. Where the outputs
// first differ, and in which instance, depends on how the threads met, so
// only the output is named.
std::optional<std::string> threads_difference(const RunReplays& seen) {
    // Equal bits also mean equal length, so once the first take is complete the reactivated one is
    // too. A second pair with an incomplete take counts as no difference in output_differs().
    if (!is_complete(seen, seen.first) || !same_bits(seen.first, seen.reactivated)) return std::nullopt;
    const TakePair first{seen.reactivated, seen.first_together};
    const TakePair second{seen.second_alone, seen.second_together};
    // Goes by output on the outside, so the one named is the lowest in the list that differs in
    // either instance, not the one that happened to differ earliest in time.
    for (std::size_t o = 0; o < seen.outputs.size(); ++o) {
        if (!output_differs(seen, first, o) && !output_differs(seen, second, o)) continue;
        return std::string(seen.outputs[o].symbol) + " in blocks of " + std::to_string(seen.length) + ", " +
               replay_where(seen);
    }
    return std::nullopt;
}

void keep_first(Sighting& slot, const RunReplays& seen, std::optional<std::string> text) {
    // No text means no difference was found, and the slot stays open for a later set of replays.
    if (!slot && text) slot = RunSighting{std::move(*text), {seen.rate, seen.length, seen.seed, PHASE_REPLAYS}};
}

}  // namespace

void RunObservations::replays(const RunReplays& seen) {
    // All three compare against the first take or its reactivated pass, but each keeps its own
    // slot, so one set of replays can give a sighting to more than one check.
    keep_first(not_deterministic, seen, first_difference(seen, {seen.first, seen.second}));
    keep_first(not_reset, seen, first_difference(seen, {seen.first, seen.reactivated}));
    keep_first(threads_differ, seen, threads_difference(seen));
}

constexpr Finding run_not_deterministic{
    LEVEL_WARN, 0, "two fresh instances gave different output: %s", LV2_CORE_URI,
    "Two instances made alike and fed the same input should give the same output. A difference comes from "
    "memory read before it is written (instantiate() and activate() must set every field they use) or from "
    "state that the instances share through global variables."};

constexpr const Finding* run_determinism_findings[] = {&run_not_deterministic};

static Verdict check_run_determinism(const RunSubject& s) {
    return report_first(s.seen.not_deterministic, &run_not_deterministic);
}

constexpr Finding run_not_reset{
    LEVEL_WARN, 0, "output after deactivate() and activate() differs from a fresh instance: %s", LV2_CORE_URI,
    "Hosts deactivate and activate an instance to start it over; activate() must then reset every state "
    "that depends on what the instance ran before (delay lines, filter memories, envelopes, counters), "
    "as lv2core asks."};

constexpr const Finding* run_reactivation_findings[] = {&run_not_reset};

static Verdict check_run_reactivation(const RunSubject& s) { return report_first(s.seen.not_reset, &run_not_reset); }

constexpr Finding run_threads_interfere{
    LEVEL_WARN, 0, "output differs when two instances run at the same time: %s", LV2_CORE_URI,
    "Hosts may call run() of two instances at once on two threads. The instances share something that "
    "run() changes, such as a static buffer or a global variable; keep every such state in the instance."};

constexpr const Finding* run_threads_findings[] = {&run_threads_interfere};

static Verdict check_run_threads(const RunSubject& s) {
    return report_first(s.seen.threads_differ, &run_threads_interfere);
}

// Each entry pairs a check with the list of findings it can return; a check that gains a finding
// needs it in its list too.
constexpr TestItem RUNTIME_TESTS[] = {
    {"Run Instantiation", check_run_instantiation, run_instantiation_findings},
    {"Run Output Written", check_run_output_written, run_output_written_findings},
    {"Run Finite Output", check_run_finite_output, run_finite_output_findings},
    {"Run Denormal Output", check_run_denormal_output, run_denormal_output_findings},
    {"Run Buffer Bounds", check_run_buffer_bounds, run_buffer_bounds_findings},
    {"Run Input Untouched", check_run_input_untouched, run_input_untouched_findings},
    {"Run Real-Time", check_run_real_time, run_real_time_findings},
    {"Run State Restore", check_run_state_restore, run_state_restore_findings},
};
static_assert(all_take<RunSubject>(RUNTIME_TESTS));

// A const at namespace scope has internal linkage unless an earlier declaration says extern, so
// other files reach this table only through such a declaration in an included header. The span
// owns nothing and views the static array above.
const std::span<const TestItem> runtime_tests = RUNTIME_TESTS;

// Kept apart from RUNTIME_TESTS although the subject is the same: these three judge what replays()
// kept, the others what the remaining observer calls kept.
constexpr TestItem REPLAY_TESTS[] = {
    {"Run Determinism", check_run_determinism, run_determinism_findings},
    {"Run Reactivation", check_run_reactivation, run_reactivation_findings},
    {"Run Threads", check_run_threads, run_threads_findings},
};
static_assert(all_take<RunSubject>(REPLAY_TESTS));

const std::span<const TestItem> replay_tests = REPLAY_TESTS;

}  // namespace vetter
