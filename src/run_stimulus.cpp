/*
 * Turns a random sequence and the ranges of a plugin's controls into control values, settings and
 * LV2 event sequences. StimulusRandom supplies the numbers that ControlRange maps into a control's
 * range; the settings functions start from the defaults and replace only the values of controls
 * that can move. EventList collects events in any order, and write() sorts them and lays them out
 * as one atom sequence. score_block() and held_notes_block() fill such lists one block at a time
 * and carry the playhead in the caller's Transport. They must be called in block order, as block 0
 * resets that Transport and each call rolls it on by one block.
 */
#include "run_stimulus.h"

#include <lv2/atom/atom.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vocab.h"

namespace vetter {

// splitmix64: every seed, 0 included, gives a sequence of its own.
uint64_t StimulusRandom::next() {
    // The state only steps by a constant; the mixing below works on a copy and never feeds back
    // into it.
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// The upper 53 bits, as many as a double holds exactly, scaled by 2^-53: the result can be 0 but
// never 1, which the index and integer arithmetic in ControlRange::random() builds on.
double StimulusRandom::unit() { return static_cast<double>(next() >> 11U) * 0x1.0p-53; }

// ---- Control values

bool ControlRange::movable() const {
    switch (kind) {
    case ControlKind::TOGGLED: return minimum() != maximum();
    case ControlKind::ENUMERATION: return points.size() > 1;
    // Needs two whole numbers in the range: 0.2 to 1.5 gives 1 < 1, so the control counts as
    // fixed.
    case ControlKind::INTEGER: return std::ceil(min) < std::floor(max);
    default: break;
    }
    return std::isfinite(min) && std::isfinite(max) && min < max;
}

// The lowest value the control can really take, which may lie above min. For an enumeration it is
// the first point, so points have to be in ascending order; maximum() takes the last one in the
// same way.
float ControlRange::minimum() const {
    switch (kind) {
    case ControlKind::TOGGLED: return std::isfinite(min) && min > 0.0F ? 1.0F : 0.0F;
    case ControlKind::ENUMERATION:
        if (!points.empty()) return points.front();
        break;
    case ControlKind::INTEGER: {
        const float up = std::ceil(min);
        // From 0.5 to 3.5 this gives 1. From 0.2 to 0.8 there is no whole number, and rounding up
        // would leave the range, so the bound itself is returned.
        return up <= max ? up : min;
    }
    default: break;
    }
    return min;
}

float ControlRange::maximum() const {
    switch (kind) {
    case ControlKind::TOGGLED: return std::isfinite(max) && max < 1.0F ? 0.0F : 1.0F;
    case ControlKind::ENUMERATION:
        if (!points.empty()) return points.back();
        break;
    case ControlKind::INTEGER: {
        const float down = std::floor(max);
        return down >= min ? down : max;
    }
    default: break;
    }
    return max;
}

// Takes exactly one number from the sequence whatever the kind, so the kind of one control does
// not shift the values of the next. Kinds that cannot be drawn their own way (no points, a
// logarithmic range starting at 0 or below) fall through to the even draw at the end.
float ControlRange::random(StimulusRandom& random) const {
    const double u = random.unit();
    const double low = minimum();
    const double high = maximum();
    switch (kind) {
    case ControlKind::TOGGLED: return u < 0.5 ? minimum() : maximum();
    case ControlKind::ENUMERATION: {
        if (points.empty()) break;
        const auto i = static_cast<std::size_t>(u * static_cast<double>(points.size()));
        // With 3 points, u = 0.7 gives 2.1 and so the third point; the min guards against a
        // product that rounds up to the size.
        return points[std::min(i, points.size() - 1)];
    }
    // The added 1 gives the top value as large a share as the others: from 1 to 4, u = 0.8 gives 1
    // + 3.2, floored to 4. Without it the top would almost never come up.
    case ControlKind::INTEGER: return static_cast<float>(std::min(high, std::floor(low + u * (high - low + 1.0))));
    case ControlKind::LOGARITHMIC:
        // Equal ratios are equally likely: from 20 to 20000, u = 0.5 gives about 632, not 10010.
        if (low > 0.0) return static_cast<float>(std::min(high, low * std::pow(high / low, u)));
        break;
    case ControlKind::PLAIN: break;
    }
    return static_cast<float>(std::min(high, low + u * (high - low)));
}

std::string control_value_text(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

// ---- Events

namespace {

// The next multiple of 8, as atoms in a sequence or object are aligned: 16 stays 16, 17 becomes
// 24.
constexpr uint32_t padded(uint32_t size) { return (size + 7U) & ~7U; }

// Copies the value's bytes as they lie in memory, so T must be trivially copyable.
template <class T>
void append(std::vector<std::byte>& bytes, const T& value) {
    const auto* p = reinterpret_cast<const std::byte*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
}

void pad(std::vector<std::byte>& bytes) { bytes.resize(padded(static_cast<uint32_t>(bytes.size()))); }

// An object's body, property by property.
class ObjectBody {
public:
    explicit ObjectBody(LV2_URID otype) { append(bytes_, LV2_Atom_Object_Body{0, otype}); }

    // The size recorded is that of T, without the padding, and nothing checks it against the type:
    // the caller must pass a value of the C++ type the URID stands for. An int32_t takes 16 + 4
    // bytes, padded to 24, so the next property starts aligned.
    template <class T>
    void property(LV2_URID key, LV2_URID type, const T& value) {
        append(bytes_, LV2_Atom_Property_Body{key, 0, {sizeof value, type}});
        append(bytes_, value);
        pad(bytes_);
    }

    std::vector<std::byte> take() { return std::move(bytes_); }

private:
    std::vector<std::byte> bytes_;
};

}  // namespace

void EventList::midi(uint32_t frame, uint8_t status, uint8_t data1, uint8_t data2) {
    const std::array<uint8_t, 3> message{status, data1, data2};
    std::vector<std::byte> body(message.size());
    std::memcpy(body.data(), message.data(), message.size());
    events_.push_back({frame, MIDI__MidiEvent, std::move(body)});
}

// The event's place in the block is frame; position_frame is the playhead on the timeline. At rate
// 48000 and 120 bpm, position 120000 is 2.5 s or 5 beats: bar 1, beat 1 within the bar, both
// counted from 0.
void EventList::position(uint32_t frame, int64_t position_frame, double rate, float speed, float bpm) {
    constexpr float BEATS_PER_BAR = 4.0F;
    const double beats = static_cast<double>(position_frame) / rate * static_cast<double>(bpm) / 60.0;
    const auto bar = static_cast<int64_t>(beats / BEATS_PER_BAR);
    ObjectBody object(TIME__Position);
    object.property(TIME__frame, ATOM__Long, position_frame);
    object.property(TIME__speed, ATOM__Float, speed);
    object.property(TIME__beatsPerMinute, ATOM__Float, bpm);
    object.property(TIME__beatsPerBar, ATOM__Float, BEATS_PER_BAR);
    object.property(TIME__beatUnit, ATOM__Int, int32_t{4});
    object.property(TIME__bar, ATOM__Long, bar);
    object.property(TIME__barBeat, ATOM__Float, static_cast<float>(beats - static_cast<double>(bar) * BEATS_PER_BAR));
    object.property(TIME__beat, ATOM__Double, beats);
    events_.push_back({frame, ATOM__Object, object.take()});
}

void EventList::patch_set(uint32_t frame, LV2_URID property, LV2_URID value_type, double value) {
    ObjectBody object(PATCH__Set);
    object.property(PATCH__property, ATOM__URID, property);
    switch (value_type) {
    case ATOM__Double: object.property(PATCH__value, value_type, value); break;
    case ATOM__Int:
    case ATOM__Bool: object.property(PATCH__value, value_type, static_cast<int32_t>(std::lround(value))); break;
    case ATOM__Long: object.property(PATCH__value, value_type, static_cast<int64_t>(std::llround(value))); break;
    // Any other type is sent as a float and labelled as one, so that label and size agree.
    default: object.property(PATCH__value, ATOM__Float, static_cast<float>(value)); break;
    }
    events_.push_back({frame, ATOM__Object, object.take()});
}

// Returns how many events went in, which is fewer than the list holds when the buffer is short.
// Sorting pointers leaves the list as it was, and the stable sort keeps events of one frame in the
// order they were added, so a note-on stays ahead of its note-off in a block of one frame.
std::size_t EventList::write(std::span<std::byte> buffer) const {
    std::vector<const Event*> order;
    for (const Event& e : events_) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(), [](const Event* a, const Event* b) { return a->frame < b->frame; });
    if (buffer.size() < sizeof(LV2_Atom_Sequence)) return 0;
    auto used = static_cast<uint32_t>(sizeof(LV2_Atom_Sequence));
    std::size_t written = 0;
    for (const Event* e : order) {
        const auto body = static_cast<uint32_t>(e->body.size());
        const uint32_t size = padded(static_cast<uint32_t>(sizeof(LV2_Atom_Event)) + body);
        // Stops at the first event that does not fit, even if a later one would, so what is
        // written is the start of the sequence without gaps.
        if (used + size > buffer.size()) break;
        const LV2_Atom_Event head{{static_cast<int64_t>(e->frame)}, {body, e->type}};
        std::byte* at = buffer.data() + used;
        // Clears the padding too, so no old bytes of the buffer remain between events.
        std::fill_n(at, size, std::byte{0});
        std::memcpy(at, &head, sizeof head);
        std::memcpy(at + sizeof head, e->body.data(), body);
        used += size;
        ++written;
    }
    // Written last, when the total is known. The size leaves out the atom's own 8-byte header: an
    // empty list gives 8, one MIDI event 8 + 24 = 32. Unit 0 means that times are in frames.
    const LV2_Atom_Sequence sequence{{used - static_cast<uint32_t>(sizeof(LV2_Atom)), ATOM__Sequence}, {0, 0}};
    std::memcpy(buffer.data(), &sequence, sizeof sequence);
    return written;
}

void EventList::add(const EventList& other) {
    events_.insert(events_.end(), other.events_.begin(), other.events_.end());
}

// ---- The score

namespace {

// Status bytes come first, their low four bits (the channel) zero; MODULATION, SUSTAIN and
// ALL_NOTES_OFF are controller numbers, sent as the first data byte after CONTROLLER.
constexpr uint8_t NOTE_ON = 0x90;
constexpr uint8_t NOTE_OFF = 0x80;
constexpr uint8_t CONTROLLER = 0xb0;
constexpr uint8_t BENDER = 0xe0;
constexpr uint8_t MODULATION = 1;
constexpr uint8_t SUSTAIN = 64;
constexpr uint8_t ALL_NOTES_OFF = 123;

// The transport holds the playhead at the block's first frame; offset moves it to the frame of the
// event.
void report(EventList& events, uint32_t frame, double rate, const Transport& transport, int64_t offset = 0) {
    events.position(frame, transport.frame + offset, rate, transport.speed, transport.bpm);
}

// The playhead after n frames.
void roll(Transport& transport, uint32_t n) {
    transport.frame += static_cast<int64_t>(std::llround(static_cast<double>(n) * transport.speed));
}

// Where in a block an event of the score is.
enum class At : uint8_t { FIRST, MIDDLE, LAST };

// Placed by block and part of the block rather than by frame, so that one score fits every block
// length.
struct ScoreEvent {
    uint32_t block;
    At at;
    std::array<uint8_t, 3> message;
};

// Channel 1. A note-on of velocity 0 is a note-off too.
constexpr std::array<ScoreEvent, 20> SCORE = {{
    {0, At::FIRST, {NOTE_ON, 60, 100}},
    {0, At::MIDDLE, {NOTE_ON, 64, 64}},
    {0, At::MIDDLE, {NOTE_ON, 67, 64}},
    {0, At::LAST, {NOTE_ON, 72, 127}},
    {1, At::FIRST, {BENDER, 0x7f, 0x7f}},
    {1, At::MIDDLE, {CONTROLLER, MODULATION, 127}},
    {1, At::MIDDLE, {NOTE_ON, 36, 1}},
    {1, At::LAST, {NOTE_OFF, 60, 64}},
    {2, At::FIRST, {BENDER, 0, 0}},
    {2, At::FIRST, {NOTE_ON, 64, 0}},
    {2, At::MIDDLE, {CONTROLLER, SUSTAIN, 127}},
    {2, At::MIDDLE, {NOTE_ON, 84, 90}},
    {2, At::LAST, {NOTE_OFF, 67, 0}},
    {3, At::FIRST, {BENDER, 0, 0x40}},
    {3, At::MIDDLE, {CONTROLLER, SUSTAIN, 0}},
    {3, At::MIDDLE, {NOTE_OFF, 72, 64}},
    {3, At::MIDDLE, {NOTE_OFF, 36, 64}},
    {3, At::MIDDLE, {NOTE_OFF, 84, 64}},
    {3, At::LAST, {CONTROLLER, ALL_NOTES_OFF, 0}},
    {3, At::LAST, {CONTROLLER, MODULATION, 0}},
}};

}  // namespace

BlockEvents score_block(uint32_t block, uint32_t n, double rate, Transport& transport) {
    // Indexed by At, so the order must match that enum. A length of 64 gives 0, 32 and 63; a
    // length of 1 puts everything at frame 0. n must be at least 1, or n - 1 wraps around.
    const std::array<uint32_t, 3> frames{0, n / 2, n - 1};
    BlockEvents b;
    for (const ScoreEvent& e : SCORE) {
        if (e.block != block) continue;
        b.notes.midi(frames[static_cast<std::size_t>(e.at)], e.message[0], e.message[1], e.message[2]);
    }
    // The transport starts, jumps a bar ahead in the middle of the third
    // block, as when the user moves the playhead, and stops at the end.
    if (block == 0) {
        transport = Transport{};
        report(b.transport, 0, rate, transport);
    } else if (block == 2) {
        // Four beats in frames: 96000 at rate 48000 and 120 bpm.
        transport.frame += static_cast<int64_t>(std::llround(rate * 60.0 / static_cast<double>(transport.bpm) * 4.0));
        report(b.transport, frames[1], rate, transport, frames[1]);
    } else if (block == 3) {
        transport.speed = 0.0F;
        report(b.transport, frames[2], rate, transport, frames[2]);
    }
    roll(transport, n);
    return b;
}

// Holds one low note from the first frame of block 0 to the last frame of the last block, with a
// second note inside each block. Without tempo the transport is reported in block 0 only; with it,
// every block draws a new tempo and reports it.
BlockEvents held_notes_block(uint32_t block, uint32_t blocks, uint32_t n, double rate, Transport& transport,
                             StimulusRandom* tempo) {
    constexpr uint8_t HELD = 48;
    constexpr double SLOWEST = 40.0;
    constexpr double FASTEST = 240.0;
    BlockEvents b;
    // Climbs through 60 to 71 and starts over, so it never meets the held note 48.
    const auto note = static_cast<uint8_t>(60 + block % 12);
    if (block == 0) {
        transport = Transport{};
        b.notes.midi(0, NOTE_ON, HELD, 100);
    }
    if (tempo != nullptr) transport.bpm = static_cast<float>(SLOWEST + tempo->unit() * (FASTEST - SLOWEST));
    if (block == 0 || tempo != nullptr) report(b.transport, 0, rate, transport);
    // The velocity stays within 1 to 127, as 0 would make this a note-off: block 4 gives 148 % 127
    // + 1 = 22.
    b.notes.midi(0, NOTE_ON, note, static_cast<uint8_t>(1 + (block * 37) % 127));
    b.notes.midi(n - 1, NOTE_OFF, note, 64);
    if (block + 1 == blocks) {
        b.notes.midi(n - 1, NOTE_OFF, HELD, 64);
        b.notes.midi(n - 1, CONTROLLER, ALL_NOTES_OFF, 0);
    }
    roll(transport, n);
    return b;
}

// ---- Settings of the controls

namespace {

std::vector<float> at_rest(std::span<const StimulusControl> controls) {
    std::vector<float> values;
    for (const StimulusControl& c : controls) values.push_back(c.range.dflt);
    return values;
}

// "gain=-90 mix=0", the movable controls only, the first NAMED_VALUES of
// them ("... and 12 more"): a line of a report stays readable, and the seed
// reproduces the rest.
constexpr std::size_t NAMED_VALUES = 8;

// The values are matched to the controls by index, so both must have the same order and length.
std::string values_text(std::span<const StimulusControl> controls, const std::vector<float>& values) {
    std::string text;
    std::size_t named = 0;
    std::size_t more = 0;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (!controls[i].range.movable()) continue;
        // Goes on counting instead of leaving the loop, as the text ends with how many were left
        // out.
        if (named == NAMED_VALUES) {
            ++more;
            continue;
        }
        if (named++ > 0) text += ' ';
        text += controls[i].name + "=" + control_value_text(values[i]);
    }
    if (more > 0) text += " and " + std::to_string(more) + " more";
    return text;
}

}  // namespace

// Two settings for each movable control, minimum first, then all of them at their minimum and all
// at their maximum: 3 movable controls give 8 settings.
std::vector<ControlSetting> extreme_settings(std::span<const StimulusControl> controls) {
    std::vector<ControlSetting> settings;
    ControlSetting lowest{"", at_rest(controls), ALL_AT_ONCE_BLOCKS};
    ControlSetting highest{"", at_rest(controls), ALL_AT_ONCE_BLOCKS};
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlRange& range = controls[i].range;
        if (!range.movable()) continue;
        for (const bool top : {false, true}) {
            // Starts again from the defaults, so that one control alone is away from its default.
            ControlSetting one{"", at_rest(controls), 1};
            one.values[i] = top ? range.maximum() : range.minimum();
            one.text = "extremes, " + controls[i].name + (top ? " at its maximum " : " at its minimum ") +
                       control_value_text(one.values[i]);
            settings.push_back(std::move(one));
        }
        lowest.values[i] = range.minimum();
        highest.values[i] = range.maximum();
    }
    // With nothing movable, the two joint settings would only repeat the defaults.
    if (settings.empty()) return settings;
    lowest.text = "extremes, every control at its minimum: " + values_text(controls, lowest.values);
    highest.text = "extremes, every control at its maximum: " + values_text(controls, highest.values);
    settings.push_back(std::move(lowest));
    settings.push_back(std::move(highest));
    return settings;
}

// The values depend on the state of random and on the order of the controls, one draw for each
// movable one; block only goes into the text, counted from 1.
ControlSetting random_setting(std::span<const StimulusControl> controls, uint32_t block, StimulusRandom& random) {
    ControlSetting setting{"", at_rest(controls), 1};
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (controls[i].range.movable()) setting.values[i] = controls[i].range.random(random);
    }
    setting.text = "automation, block " + std::to_string(block + 1) + " of " + std::to_string(AUTOMATION_BLOCKS) +
                   ": " + values_text(controls, setting.values);
    return setting;
}

}  // namespace vetter
