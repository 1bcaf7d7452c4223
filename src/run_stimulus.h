// What --run plays to a plugin besides noise and silence: the notes, the
// transport and the parameter messages on its atom inputs, and the values
// its controls take at their extremes and under seeded automation. Only
// data is built here; the host connects it and runs the plugin.
#pragma once

#include <lv2/urid/urid.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vetter {

// A reproducible generator: the same seed gives the same values on every
// machine.
class StimulusRandom {
public:
    explicit StimulusRandom(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // A number in [0, 1).
    double unit();

private:
    uint64_t state_;
};

// What values a control (a control port, or a patch parameter) takes.
enum class ControlKind { PLAIN, LOGARITHMIC, INTEGER, TOGGLED, ENUMERATION };

struct ControlRange {
    ControlKind kind = ControlKind::PLAIN;
    float min = 0.0F;  // NaN when not declared
    float max = 0.0F;
    float dflt = 0.0F;          // the value the control has at rest
    std::vector<float> points;  // an enumeration's scale points within its bounds, in order

    // False for a control whose bounds are unknown or that has one value
    // only: it stays at rest.
    bool movable() const;
    // The bounds, as values of the control's kind.
    float minimum() const;
    float maximum() const;
    // A value of the control's kind within its bounds.
    float random(StimulusRandom& random) const;
};

// "0.25", "-90", "0.566562": six significant digits.
std::string control_value_text(float value);

// The events of one atom input for one block, in the order of their frames
// (events at the same frame keep the order they were added in).
class EventList {
public:
    void midi(uint32_t frame, uint8_t status, uint8_t data1, uint8_t data2);
    // A transport position: rolling at the speed (0 when stopped) and tempo,
    // at the frame (of a run at the rate) and the bar and beat that frame is
    // at in 4/4.
    void position(uint32_t frame, int64_t position_frame, double rate, float speed, float bpm);
    // A patch:Set of a parameter; `value_type` is the parameter's range
    // (atom:Float, atom:Double, atom:Int, atom:Long or atom:Bool).
    void patch_set(uint32_t frame, LV2_URID property, LV2_URID value_type, double value);
    // The other list's events, after (at equal frames) these.
    void add(const EventList& other);
    bool empty() const { return events_.empty(); }

    // The events as an atom:Sequence in `buffer`, as many as fit in it;
    // returns how many did.
    std::size_t write(std::span<std::byte> buffer) const;

private:
    struct Event {
        uint32_t frame;
        LV2_URID type;
        std::vector<std::byte> body;
    };
    std::vector<Event> events_;
};

// The playhead a transport position reports; it moves on with every block
// while rolling.
struct Transport {
    int64_t frame = 0;
    float speed = 1.0F;
    float bpm = 120.0F;
};

// What one block sends: notes to the inputs that take MIDI, the transport
// to those that take time:Position.
struct BlockEvents {
    EventList notes;
    EventList transport;
};

// The blocks of the notes phase in which the score plays; the voices then
// ring out.
inline constexpr uint32_t NOTE_BLOCKS = 4;

// Block `block` of the notes phase, in blocks of n frames on MIDI channel 1:
// note-ons and note-offs at frame 0, in the middle and at the last frame, a
// chord, velocities from 1 to 127, pitch bend to both ends, the modulation
// wheel, the sustain pedal, and all-notes-off at the end of the last block.
// The transport starts rolling at 120 beats a minute, jumps ahead by a bar
// in the middle of the third block and stops at the end of the fourth.
BlockEvents score_block(uint32_t block, uint32_t n, double rate, Transport& transport);

// A block of the extremes or the automation: it starts a note of its own
// and ends it, over a note held from the first block to the last. The
// transport rolls; with `tempo`, at a new random tempo in every block.
BlockEvents held_notes_block(uint32_t block, uint32_t blocks, uint32_t n, double rate, Transport& transport,
                             StimulusRandom* tempo);

// A control as the extremes and the automation move it: a control input
// (named by its symbol) or a writable parameter (by its URI).
struct StimulusControl {
    std::string name;
    ControlRange range;
};

// Values for every control, in the order of the controls, for a number of
// blocks; the text names them as a finding does.
struct ControlSetting {
    std::string text;
    std::vector<float> values;
    uint32_t blocks = 1;
};

// Blocks of a setting of every control at once.
inline constexpr uint32_t ALL_AT_ONCE_BLOCKS = 4;

// Each movable control at its minimum and then its maximum, the others at
// rest ("extremes, gain at its maximum 24"); then all at their minimum and
// all at their maximum ("extremes, every control at its minimum: gain=-90
// mix=0").
std::vector<ControlSetting> extreme_settings(std::span<const StimulusControl> controls);

// The blocks of the automation, and the values of one of them: every
// movable control at a random value of its kind ("automation, block 3 of
// 16: gain=-3.5 mode=2").
inline constexpr uint32_t AUTOMATION_BLOCKS = 16;
ControlSetting random_setting(std::span<const StimulusControl> controls, uint32_t block, StimulusRandom& random);

}  // namespace vetter
