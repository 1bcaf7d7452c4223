/*
 * Tests the input generators for a plugin run: event lists, control values and settings, and
 * blocks of notes and transport. Events take a round trip: an EventList writes an LV2 atom
 * sequence into a Buffer, and events_of or only_object reads it back with the LV2 atom utilities.
 * Random values come from a seeded StimulusRandom, so a run can be repeated. The score tests pass
 * one Transport from block to block, so their blocks must be made in ascending order.
 */
#include "run_stimulus.h"

#include <gtest/gtest.h>
#include <lv2/atom/util.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "vocab.h"

namespace vetter {
namespace {

// A sequence buffer as a host connects it: 8-byte aligned.
struct Buffer {
    // Rounds up to whole 64-bit words, which gives the alignment but can make the buffer larger
    // than asked: 68 bytes become 9 words, or 72 bytes.
    explicit Buffer(std::size_t bytes) : words((bytes + 7) / 8) {}
    std::span<std::byte> bytes() { return std::as_writable_bytes(std::span<uint64_t>(words)); }
    const LV2_Atom_Sequence* sequence() const { return reinterpret_cast<const LV2_Atom_Sequence*>(words.data()); }
    std::vector<uint64_t> words;
};

struct Seen {
    int64_t frame;
    LV2_URID type;
    std::vector<uint8_t> body;
};

// Copies the events out, so the result outlives the buffer. An event's body starts right after its
// header, and body.size leaves out the padding: a MIDI message gives 3 bytes here although it
// takes up 8. The buffer must have been written first.
std::vector<Seen> events_of(const Buffer& buffer) {
    std::vector<Seen> seen;
    const LV2_Atom_Sequence* seq = buffer.sequence();
    EXPECT_EQ(seq->atom.type, ATOM__Sequence);
    LV2_ATOM_SEQUENCE_FOREACH(seq, ev) {
        const auto* body = reinterpret_cast<const uint8_t*>(ev + 1);
        seen.push_back({ev->time.frames, ev->body.type, std::vector<uint8_t>(body, body + ev->body.size)});
    }
    return seen;
}

TEST(EventList, WritesEventsInTheOrderOfTheirFrames) {
    EventList events;
    // The last byte numbers the events as they are added. Sorting the frames 5, 0, 5, 3 must give
    // 2, 4, 1, 3, so the sort has to be stable; otherwise a note-off could overtake a note-on of
    // the same frame.
    events.midi(5, 0x90, 60, 1);
    events.midi(0, 0x90, 61, 2);
    events.midi(5, 0x80, 60, 3);
    events.midi(3, 0xb0, 64, 4);
    Buffer buffer(1024);
    EXPECT_EQ(events.write(buffer.bytes()), 4U);
    const std::vector<Seen> seen = events_of(buffer);
    ASSERT_EQ(seen.size(), 4U);
    const std::array<int64_t, 4> frames{0, 3, 5, 5};
    const std::array<uint8_t, 4> last_bytes{2, 4, 1, 3};  // same frame: in the order added
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].frame, frames[i]);
        EXPECT_EQ(seen[i].type, MIDI__MidiEvent);
        ASSERT_EQ(seen[i].body.size(), 3U);
        EXPECT_EQ(seen[i].body[2], last_bytes[i]);
    }
}

TEST(EventList, KeepsToTheBuffer) {
    EventList events;
    for (uint32_t i = 0; i < 10; ++i) events.midi(i, 0x90, 60, 100);
    // The sequence header and two MIDI events of 16 + 8 bytes, and a little.
    constexpr std::size_t MIDI_EVENT = 24;
    // That is 16 + 48 + 4 = 68 bytes, rounded up to 72. After two events 8 bytes are left, too few
    // for a third, so write stops there and returns 2.
    Buffer buffer(sizeof(LV2_Atom_Sequence) + 2 * MIDI_EVENT + 4);
    EXPECT_EQ(events.write(buffer.bytes()), 2U);
    const LV2_Atom_Sequence* seq = buffer.sequence();
    // atom.size doesn't count the atom's own header, so that is added before comparing.
    EXPECT_LE(sizeof(LV2_Atom) + seq->atom.size, buffer.bytes().size());
    EXPECT_EQ(events_of(buffer).size(), 2U);
    // There is room for the header alone. The result must still be a valid empty sequence, whose
    // size is that of the sequence body.
    Buffer none(sizeof(LV2_Atom_Sequence));
    EXPECT_EQ(events.write(none.bytes()), 0U);
    EXPECT_EQ(none.sequence()->atom.size, sizeof(LV2_Atom_Sequence_Body));
}

TEST(EventList, AddedListsFollowAtEqualFrames) {
    EventList first;
    first.midi(4, 0x90, 1, 1);
    EventList second;
    second.midi(0, 0x90, 2, 2);
    second.midi(4, 0x90, 3, 3);
    // The lists are merged by frame: note 2 at frame 0 moves to the front, and at frame 4 note 1
    // stays ahead of the added note 3.
    first.add(second);
    Buffer buffer(512);
    first.write(buffer.bytes());
    const std::vector<Seen> seen = events_of(buffer);
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0].body[1], 2);
    EXPECT_EQ(seen[1].body[1], 1);
    EXPECT_EQ(seen[2].body[1], 3);
}

// Looks at the first event alone, so callers check that write returned 1. The pointer leads into
// the buffer, which must outlive it. The cast works because an atom object begins with the same
// header as the event's body.
const LV2_Atom_Object* only_object(const Buffer& buffer) {
    const LV2_Atom_Sequence* seq = buffer.sequence();
    const auto* ev = lv2_atom_sequence_begin(&seq->body);
    // In an empty sequence the first event is already the end and must not be read.
    if (lv2_atom_sequence_is_end(&seq->body, seq->atom.size, ev)) return nullptr;
    EXPECT_EQ(ev->body.type, ATOM__Object);
    return reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
}

TEST(EventList, PatchSetCarriesTheValueInTheParametersType) {
    struct Case {
        LV2_URID type;
        double value;
        uint32_t size;
    };
    // The value goes in as a double and comes out in the parameter's type. These numbers are exact
    // in each type, so the test can compare them without a tolerance.
    const std::array<Case, 5> cases{{
        {ATOM__Float, 2.5, 4},
        {ATOM__Double, -0.125, 8},
        {ATOM__Int, 7.0, 4},
        {ATOM__Long, -12.0, 8},
        {ATOM__Bool, 1.0, 4},
    }};
    constexpr LV2_URID PROPERTY = 4242;
    for (const Case& c : cases) {
        EventList events;
        events.patch_set(0, PROPERTY, c.type, c.value);
        Buffer buffer(512);
        ASSERT_EQ(events.write(buffer.bytes()), 1U);
        const LV2_Atom_Object* obj = only_object(buffer);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->body.otype, PATCH__Set);
        // lv2_atom_object_get fills in only pointers that are still null and leaves those of
        // absent keys alone, so they have to start as null.
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get(obj, PATCH__property, &property, PATCH__value, &value, 0);
        ASSERT_NE(property, nullptr);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(property->type, ATOM__URID);
        EXPECT_EQ(reinterpret_cast<const LV2_Atom_URID*>(property)->body, PROPERTY);
        EXPECT_EQ(value->type, c.type);
        // The size must be right before the body is read through a cast to the type.
        ASSERT_EQ(value->size, c.size);
        double got = 0.0;
        const auto* body = reinterpret_cast<const char*>(value + 1);
        if (c.type == ATOM__Float) got = *reinterpret_cast<const float*>(body);
        if (c.type == ATOM__Double) got = *reinterpret_cast<const double*>(body);
        if (c.type == ATOM__Int || c.type == ATOM__Bool) got = *reinterpret_cast<const int32_t*>(body);
        if (c.type == ATOM__Long) got = static_cast<double>(*reinterpret_cast<const int64_t*>(body));
        EXPECT_EQ(got, c.value) << vocab_uris[c.type];
    }
}

TEST(EventList, PositionNamesBarAndBeatOfItsFrame) {
    EventList events;
    // 5 seconds at 120 beats a minute: beat 10, bar 2 and beat 2 of it.
    constexpr int64_t FIVE_SECONDS = int64_t{5} * 44100;
    // The event sits at frame 3 of its block, but the position it carries is the one passed in,
    // 220500 and not 220503. Bars and beats count from zero with four beats to a bar, so beat 10
    // is 2 * 4 + 2.
    events.position(3, FIVE_SECONDS, 44100.0, 1.0F, 120.0F);
    Buffer buffer(512);
    ASSERT_EQ(events.write(buffer.bytes()), 1U);
    const LV2_Atom_Object* obj = only_object(buffer);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->body.otype, TIME__Position);
    const LV2_Atom* frame = nullptr;
    const LV2_Atom* bar = nullptr;
    const LV2_Atom* bar_beat = nullptr;
    const LV2_Atom* beat = nullptr;
    const LV2_Atom* bpm = nullptr;
    lv2_atom_object_get(obj, TIME__frame, &frame, TIME__bar, &bar, TIME__barBeat, &bar_beat, TIME__beat, &beat,
                        TIME__beatsPerMinute, &bpm, 0);
    ASSERT_TRUE(frame && bar && bar_beat && beat && bpm);
    EXPECT_EQ(reinterpret_cast<const LV2_Atom_Long*>(frame)->body, FIVE_SECONDS);
    EXPECT_EQ(reinterpret_cast<const LV2_Atom_Long*>(bar)->body, 2);
    EXPECT_FLOAT_EQ(reinterpret_cast<const LV2_Atom_Float*>(bar_beat)->body, 2.0F);
    EXPECT_DOUBLE_EQ(reinterpret_cast<const LV2_Atom_Double*>(beat)->body, 10.0);
    EXPECT_FLOAT_EQ(reinterpret_cast<const LV2_Atom_Float*>(bpm)->body, 120.0F);
}

// ---- Control values

ControlRange range_of(ControlKind kind, float min, float max, float dflt, std::vector<float> points = {}) {
    ControlRange r;
    r.kind = kind;
    r.min = min;
    r.max = max;
    r.dflt = dflt;
    r.points = std::move(points);
    return r;
}

TEST(ControlRange, ValuesAreOfTheControlsKindWithinItsBounds) {
    struct Case {
        const char* name;
        ControlRange range;
        float minimum;
        float maximum;
        std::set<float> only;  // when not empty: every value is one of these, and each is drawn
    };
    // Integer bounds move inwards to whole numbers, so 0.5 to 4.5 gives 1 to 4. A toggled control
    // without bounds falls back to 0 and 1. An enumeration draws from its points, so 2 never comes
    // up between 1 and 3.
    const std::vector<Case> cases{
        {"plain", range_of(ControlKind::PLAIN, -90.0F, 24.0F, 0.0F), -90.0F, 24.0F, {}},
        {"logarithmic", range_of(ControlKind::LOGARITHMIC, 20.0F, 20000.0F, 1000.0F), 20.0F, 20000.0F, {}},
        {"integer", range_of(ControlKind::INTEGER, 0.5F, 4.5F, 2.0F), 1.0F, 4.0F, {1.0F, 2.0F, 3.0F, 4.0F}},
        {"toggled", range_of(ControlKind::TOGGLED, 0.0F, 1.0F, 0.0F), 0.0F, 1.0F, {0.0F, 1.0F}},
        {"toggled without bounds", range_of(ControlKind::TOGGLED, NAN, NAN, 0.0F), 0.0F, 1.0F, {0.0F, 1.0F}},
        {"enumeration",
         range_of(ControlKind::ENUMERATION, 0.0F, 3.0F, 0.0F, {0.0F, 1.0F, 3.0F}),
         0.0F,
         3.0F,
         {0.0F, 1.0F, 3.0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.range.movable());
        EXPECT_EQ(c.range.minimum(), c.minimum);
        EXPECT_EQ(c.range.maximum(), c.maximum);
        StimulusRandom random(7);
        std::set<float> drawn;
        int below_middle = 0;
        // With at most four values to choose from, 2000 draws practically can't miss one.
        for (int i = 0; i < 2000; ++i) {
            const float v = c.range.random(random);
            ASSERT_GE(v, c.minimum);
            ASSERT_LE(v, c.maximum);
            if (!c.only.empty()) {
                ASSERT_TRUE(c.only.count(v)) << v;
            }
            drawn.insert(v);
            // For 20 to 20000 the geometric mean is about 632. For the plain range the product is
            // negative and the root is NaN, so the comparison is false and the count stays 0; it
            // is used for the logarithmic range alone.
            if (v < std::sqrt(c.minimum * c.maximum)) ++below_middle;
        }
        if (!c.only.empty()) {
            EXPECT_EQ(drawn, c.only);
        }
        // Spread over the logarithm, half the values lie below the geometric mean.
        if (c.range.kind == ControlKind::LOGARITHMIC) {
            // A linear spread would put only about 61 of the 2000 values below 632.
            EXPECT_NEAR(below_middle, 1000, 150);
        }
    }
}

TEST(ControlRange, WithoutTwoValuesAControlStaysAtRest) {
    EXPECT_FALSE(range_of(ControlKind::PLAIN, NAN, 1.0F, 0.0F).movable());
    EXPECT_FALSE(range_of(ControlKind::PLAIN, 0.0F, NAN, 0.0F).movable());
    EXPECT_FALSE(range_of(ControlKind::PLAIN, 2.0F, 2.0F, 2.0F).movable());
    // There is no whole number between 0.2 and 0.8. The enumeration below has wide bounds but a
    // single point, and the points are what count.
    EXPECT_FALSE(range_of(ControlKind::INTEGER, 0.2F, 0.8F, 0.5F).movable());
    EXPECT_FALSE(range_of(ControlKind::ENUMERATION, 0.0F, 3.0F, 1.0F, {1.0F}).movable());
    EXPECT_FALSE(range_of(ControlKind::TOGGLED, 1.0F, 1.0F, 1.0F).movable());
}

TEST(StimulusRandom, TheSeedDecides) {
    StimulusRandom a(3);
    StimulusRandom b(3);
    StimulusRandom c(4);
    int same = 0;
    for (int i = 0; i < 64; ++i) {
        const uint64_t x = a.next();
        EXPECT_EQ(x, b.next());
        if (x == c.next()) ++same;
    }
    EXPECT_EQ(same, 0);
    StimulusRandom zero(0);
    // Some generators stay at zero for good once their state is zero, so a seed of 0 must still
    // give numbers.
    EXPECT_NE(zero.next(), 0U);
}

// The control that can't move stands in the middle, so a mix-up between positions among the
// movable controls and positions in the whole list would show.
std::vector<StimulusControl> three_controls() {
    return {{"gain", range_of(ControlKind::PLAIN, -90.0F, 24.0F, -6.0F)},
            {"fixed", range_of(ControlKind::PLAIN, 1.0F, 1.0F, 1.0F)},
            {"mode", range_of(ControlKind::INTEGER, 0.0F, 2.0F, 1.0F)}};
}

TEST(ControlSetting, ExtremesOneAtATimeThenAllAtOnce) {
    const std::vector<StimulusControl> controls = three_controls();
    // Two settings for each of the two movable controls, then one with both at their minimum and
    // one with both at their maximum: six. The values cover the fixed control too, the texts leave
    // it out. A control not being tested rests at its default, -6 for gain and 1 for mode.
    const std::vector<ControlSetting> settings = extreme_settings(controls);
    struct Want {
        const char* text;
        std::vector<float> values;
        uint32_t blocks;
    };
    const std::vector<Want> want{
        {"extremes, gain at its minimum -90", {-90.0F, 1.0F, 1.0F}, 1},
        {"extremes, gain at its maximum 24", {24.0F, 1.0F, 1.0F}, 1},
        {"extremes, mode at its minimum 0", {-6.0F, 1.0F, 0.0F}, 1},
        {"extremes, mode at its maximum 2", {-6.0F, 1.0F, 2.0F}, 1},
        {"extremes, every control at its minimum: gain=-90 mode=0", {-90.0F, 1.0F, 0.0F}, ALL_AT_ONCE_BLOCKS},
        {"extremes, every control at its maximum: gain=24 mode=2", {24.0F, 1.0F, 2.0F}, ALL_AT_ONCE_BLOCKS},
    };
    ASSERT_EQ(settings.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(settings[i].text, want[i].text);
        EXPECT_EQ(settings[i].values, want[i].values) << want[i].text;
        EXPECT_EQ(settings[i].blocks, want[i].blocks) << want[i].text;
    }
    const std::vector<StimulusControl> none{{"fixed", range_of(ControlKind::PLAIN, 1.0F, 1.0F, 1.0F)}};
    // With nothing to move there isn't even an all-at-once setting.
    EXPECT_TRUE(extreme_settings(none).empty());
}

TEST(ControlSetting, AutomationComesFromTheSeed) {
    const std::vector<StimulusControl> controls = three_controls();
    StimulusRandom a(11);
    StimulusRandom b(11);
    StimulusRandom c(12);
    bool differs = false;
    // The generators run on from block to block, so a and b stay in step only while both make the
    // same calls.
    for (uint32_t block = 0; block < AUTOMATION_BLOCKS; ++block) {
        const ControlSetting x = random_setting(controls, block, a);
        const ControlSetting y = random_setting(controls, block, b);
        const ControlSetting z = random_setting(controls, block, c);
        EXPECT_EQ(x.text, y.text);
        EXPECT_EQ(x.values, y.values);
        differs = differs || x.values != z.values;
        EXPECT_EQ(x.values[1], 1.0F);  // the fixed control stays
        EXPECT_EQ(x.values[2], std::floor(x.values[2]));
        // Searching back from position 0 tests for a prefix. Blocks are counted from 1 in the
        // text, and the 16 is spelled out here instead of being taken from AUTOMATION_BLOCKS.
        EXPECT_EQ(x.text.rfind("automation, block " + std::to_string(block + 1) + " of 16: gain=", 0), 0U) << x.text;
    }
    EXPECT_TRUE(differs);
}

TEST(ControlSetting, NamesAFewValuesAndCountsTheRest) {
    std::vector<StimulusControl> controls;
    controls.reserve(20);
    for (int i = 0; i < 20; ++i) {
        std::string name(1, 'c');
        name += std::to_string(i);
        controls.push_back({name, range_of(ControlKind::PLAIN, 0, 1, 0)});
    }
    const std::vector<ControlSetting> settings = extreme_settings(controls);
    // Eight of the twenty controls are named and the other twelve counted, which keeps the text
    // short.
    EXPECT_EQ(settings.back().text,
              "extremes, every control at its maximum: c0=1 c1=1 c2=1 c3=1 c4=1 c5=1 c6=1 c7=1 "
              "and 12 more");
}

// ---- The score

TEST(Score, EveryNoteStartedEndsAndEveryEventIsInsideItsBlock) {
    // The lengths cover the edge cases of the frames 0, n / 2 and n - 1: for 1 they all fall on 0,
    // for 17 they are 0, 8 and 16.
    for (const uint32_t n : {1U, 17U, 256U}) {
        SCOPED_TRACE(n);
        Transport playhead;
        // Starts minus ends for each note. An end without a start leaves -1 and fails just like a
        // note left hanging.
        std::map<uint8_t, int> sounding;
        std::set<uint32_t> frames;
        std::set<uint8_t> velocities;
        bool all_off = false;
        bool bend_up = false;
        bool bend_down = false;
        // Two blocks past the end of the score, which must hold no notes or other MIDI events.
        for (uint32_t block = 0; block < NOTE_BLOCKS + 2; ++block) {
            const BlockEvents events = score_block(block, n, 48000.0, playhead);
            // Room for 84 MIDI events. An event that didn't fit would be left out and could upset
            // the count of notes.
            Buffer buffer(2048);
            events.notes.write(buffer.bytes());
            for (const Seen& e : events_of(buffer)) {
                ASSERT_LT(e.frame, n);
                ASSERT_EQ(e.body.size(), 3U);
                EXPECT_LT(block, NOTE_BLOCKS);
                frames.insert(static_cast<uint32_t>(e.frame));
                const uint8_t status = e.body[0] & 0xf0U;
                // In MIDI a note-on with velocity 0 ends the note, so it is counted as an end
                // below.
                if (status == 0x90 && e.body[2] > 0) {
                    ++sounding[e.body[1]];
                    velocities.insert(e.body[2]);
                } else if (status == 0x80 || status == 0x90) {
                    --sounding[e.body[1]];
                } else if (status == 0xb0 && e.body[1] == 123) {
                    all_off = true;
                } else if (status == 0xe0) {
                    // The third byte holds the upper seven bits of the pitch bend, so 0x7f is the
                    // top of its range and 0 the bottom.
                    bend_up = bend_up || e.body[2] == 0x7f;
                    bend_down = bend_down || e.body[2] == 0;
                }
            }
        }
        for (const auto& [note, count] : sounding) EXPECT_EQ(count, 0) << int(note);
        EXPECT_TRUE(all_off);
        EXPECT_TRUE(bend_up && bend_down);
        EXPECT_GE(velocities.size(), 4U);
        EXPECT_EQ(frames, (std::set<uint32_t>{0, n / 2, n - 1}));
        EXPECT_EQ(playhead.speed, 0.0F);  // stopped at the end
    }
}

TEST(Score, HeldNotesEndInTheLastBlock) {
    Transport playhead;
    StimulusRandom tempo(5);
    std::map<uint8_t, int> sounding;
    constexpr uint32_t BLOCKS = 5;
    std::set<float> tempi;
    for (uint32_t block = 0; block < BLOCKS; ++block) {
        // Takes the total number of blocks to know which one has to end the notes. The tempo
        // generator gives each block a new tempo, hence five different ones at the end.
        const BlockEvents events = held_notes_block(block, BLOCKS, 64, 48000.0, playhead, &tempo);
        Buffer buffer(2048);
        events.notes.write(buffer.bytes());
        for (const Seen& e : events_of(buffer)) {
            ASSERT_LT(e.frame, 64);
            const uint8_t status = e.body[0] & 0xf0U;
            if (status == 0x90) ++sounding[e.body[1]];
            if (status == 0x80) --sounding[e.body[1]];
        }
        tempi.insert(playhead.bpm);
        EXPECT_FALSE(events.transport.empty());
    }
    for (const auto& [note, count] : sounding) EXPECT_EQ(count, 0) << int(note);
    EXPECT_EQ(tempi.size(), BLOCKS);
    // The playhead moves on by the full block length each time, here to frame 320.
    EXPECT_EQ(playhead.frame, BLOCKS * 64);
}

}  // namespace
}  // namespace vetter
