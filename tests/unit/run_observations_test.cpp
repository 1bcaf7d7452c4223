#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks/runtime.h"

namespace vetter {
namespace {

constexpr std::size_t GUARD = 16;
constexpr uint32_t LENGTH = 64;
constexpr uint32_t LEVEL_INDEX = 2;

float bits(uint32_t b) { return std::bit_cast<float>(b); }

// A control port's buffer as the host fills it for a block of LENGTH: the
// guard, the value, room for the rest of a block, the guard.
struct ControlBuffer {
    ControlBuffer() : floats(GUARD + LENGTH + GUARD, bits(RUN_GUARD_BITS)) {
        floats[GUARD] = 0.0F;
        for (std::size_t i = GUARD + 1; i < GUARD + LENGTH; ++i) floats[i] = bits(run_spare_bits(LEVEL_INDEX));
    }
    RunPortView view() const {
        const std::span<const float> all = floats;
        return {"level",
                RunPortKind::CONTROL,
                true,
                false,
                all.subspan(GUARD, 1),
                {},
                all.first(GUARD),
                all.subspan(GUARD + 1),
                LENGTH - 1,
                run_spare_bits(LEVEL_INDEX)};
    }
    std::vector<float> floats;  // [GUARD] is the value
};

RunObservations observe(const RunPortView& port) {
    const std::vector<RunPortView> ports{port};
    RunObservations seen;
    seen.block({48000.0, LENGTH, RunSignal::NOISE, false, "noise", 0, {}, {}, ports, {}});
    return seen;
}

std::optional<std::string> text(const Sighting& s) { return s ? std::optional(s->text) : std::nullopt; }

struct ControlCase {
    const char* name;
    void (*write)(std::vector<float>& floats);  // what run() did to the buffer
    std::optional<std::string> overrun;
    std::optional<std::string> outside;
};

const ControlCase control_cases[] = {
    {"untouched", [](std::vector<float>&) {}, std::nullopt, std::nullopt},
    {"value alone", [](std::vector<float>& f) { f[GUARD] = 0.5F; }, std::nullopt, std::nullopt},
    {"part of a block",
     [](std::vector<float>& f) {
         for (std::size_t i = 0; i < 17; ++i) f[GUARD + i] = 0.25F;
     },
     "level: 17 floats written in a block of 64, 48000 Hz, noise", std::nullopt},
    // What another port's buffer held past its value, copied over: written
    // all the same, though it is a NaN of the host's.
    {"copied from another port",
     [](std::vector<float>& f) {
         for (std::size_t i = 0; i < LENGTH; ++i) f[GUARD + i] = bits(run_spare_bits(0));
     },
     "level: 64 floats written in a block of 64, 48000 Hz, noise", std::nullopt},
    {"past the room, into the guard", [](std::vector<float>& f) { f[GUARD + LENGTH + 3] = 1.0F; },
     "level: 68 floats written in a block of 64, 48000 Hz, noise", std::nullopt},
    {"before the value", [](std::vector<float>& f) { f[GUARD - 1] = 1.0F; }, std::nullopt,
     "level at float -1 of 1, 48000 Hz, noise"},
};

TEST(RunObservations, ControlPortWrittenPastItsValue) {
    for (const ControlCase& c : control_cases) {
        SCOPED_TRACE(c.name);
        ControlBuffer buffer;
        c.write(buffer.floats);
        const RunObservations seen = observe(buffer.view());
        EXPECT_EQ(text(seen.control_overrun), c.overrun);
        EXPECT_EQ(text(seen.outside), c.outside);
        if (seen.control_overrun) {
            EXPECT_EQ(seen.control_overrun->place.length, LENGTH);
        }
    }
}

// An audio output has no room past its block: a sample there is a write
// outside the block, as before.
TEST(RunObservations, AudioWritePastTheBlockIsOutside) {
    std::vector<float> floats(GUARD + 256 + GUARD, bits(RUN_GUARD_BITS));
    for (std::size_t i = 0; i <= LENGTH; ++i) floats[GUARD + i] = 0.0F;
    const std::span<const float> all = floats;
    const RunObservations seen = observe({"out",
                                          RunPortKind::AUDIO,
                                          true,
                                          false,
                                          all.subspan(GUARD, LENGTH),
                                          {},
                                          all.first(GUARD),
                                          all.subspan(GUARD + LENGTH)});
    EXPECT_EQ(text(seen.outside), "out at sample 64 of 64, 48000 Hz, noise");
    EXPECT_FALSE(seen.control_overrun);
}

}  // namespace
}  // namespace vetter
