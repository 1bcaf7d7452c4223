/*
 * Checks which float values count as whole, and what literal_kind says about the way a port's
 * number is written in Turtle. Each literal test builds a lilv node, passes it with the port's
 * integer and toggled flags, and compares the finding's message with the expected text, or with
 * "pass" when there is no finding. The messages separate a value that fits but has the wrong
 * literal type from a value that cannot fit at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "checks/port.h"
#include "lilv_ptr.h"

namespace vetter {
namespace {

TEST(PortChecks, WholeValue) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // From 8388608 (2^23) upwards a float has no bits left for a fraction, so 8388607.5 below is
    // the largest one with a half. Infinity counts as whole, NaN does not.
    for (const float x : {0.0F, -0.0F, 2.0F, -3.0F, 8388608.0F, 1.0e10F, inf, -inf}) {
        EXPECT_TRUE(has_whole_value(x)) << x;
    }
    for (const float x : {0.5F, -2.5F, 1.5F, 8388607.5F, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_FALSE(has_whole_value(x)) << x;
    }
}

// The message of the finding, or "pass".
std::string outcome(const Finding* finding) { return finding == nullptr ? "pass" : finding->message; }

// Nodes are made from a world, so each test gets its own, freed only after the test body is done
// with its nodes.
class LiteralKind : public ::testing::Test {
protected:
    void SetUp() override { world_ = lilv_world_new(); }
    void TearDown() override { lilv_world_free(world_); }

    // Takes over the node, so callers can pass a fresh lilv_new_ result directly; the message is
    // copied into the returned string before the node goes.
    std::string kind(LilvNode* node, bool integer, bool toggled) {
        const NodePtr owned(node);
        return outcome(literal_kind(owned.get(), integer, toggled));
    }

    LilvWorld* world_ = nullptr;
};

// The findings carry the message as a format, so the %s is compared as it stands.
constexpr const char* NOT_INTEGER = "number not an integer for <%s>";
constexpr const char* NO_WHOLE = "number has no whole value <%s>";
constexpr const char* NOT_BOOL = "number not a bool <%s>";
constexpr const char* NO_BOOLEAN = "number has no boolean value <%s>";
constexpr const char* NOT_FLOAT = "number not a float for <%s>";

// A float is judged by its value: 2.0 and infinity are whole and merely of the wrong type, while
// 2.5 and NaN have no whole value. Literals that are not numbers get the type message too.
TEST_F(LiteralKind, IntegerPorts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(kind(lilv_new_int(world_, 2), true, false), "pass");
    EXPECT_EQ(kind(lilv_new_float(world_, 2.0F), true, false), NOT_INTEGER);
    EXPECT_EQ(kind(lilv_new_float(world_, 2.5F), true, false), NO_WHOLE);
    EXPECT_EQ(kind(lilv_new_float(world_, nan), true, false), NO_WHOLE);
    EXPECT_EQ(kind(lilv_new_float(world_, inf), true, false), NOT_INTEGER);
    EXPECT_EQ(kind(lilv_new_float(world_, 16777216.0F), true, false), NOT_INTEGER);
    EXPECT_EQ(kind(lilv_new_bool(world_, true), true, false), NOT_INTEGER);
    EXPECT_EQ(kind(lilv_new_string(world_, "2"), true, false), NOT_INTEGER);
    EXPECT_EQ(kind(lilv_new_uri(world_, "http://example.org/two"), true, false), NOT_INTEGER);
    // The integer rule comes first on ports that are toggled as well.
    EXPECT_EQ(kind(lilv_new_bool(world_, true), true, true), NOT_INTEGER);
    EXPECT_EQ(kind(lilv_new_int(world_, 1), true, true), "pass");
}

// Only 0 and 1 can stand for a boolean, so they get the type message and other numbers the value
// message. A string passes.
TEST_F(LiteralKind, ToggledPorts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(kind(lilv_new_bool(world_, false), false, true), "pass");
    EXPECT_EQ(kind(lilv_new_string(world_, "on"), false, true), "pass");
    EXPECT_EQ(kind(lilv_new_int(world_, 0), false, true), NOT_BOOL);
    EXPECT_EQ(kind(lilv_new_int(world_, 1), false, true), NOT_BOOL);
    EXPECT_EQ(kind(lilv_new_int(world_, 2), false, true), NO_BOOLEAN);
    EXPECT_EQ(kind(lilv_new_int(world_, -1), false, true), NO_BOOLEAN);
    EXPECT_EQ(kind(lilv_new_float(world_, 0.0F), false, true), NOT_BOOL);
    EXPECT_EQ(kind(lilv_new_float(world_, 1.0F), false, true), NOT_BOOL);
    EXPECT_EQ(kind(lilv_new_float(world_, 0.5F), false, true), NO_BOOLEAN);
    EXPECT_EQ(kind(lilv_new_float(world_, nan), false, true), NO_BOOLEAN);
}

// With neither flag set only the literal's type counts: NaN passes as a float, while the integer
// 10 and the string "0.5" do not.
TEST_F(LiteralKind, FloatPorts) {
    EXPECT_EQ(kind(lilv_new_float(world_, 0.25F), false, false), "pass");
    EXPECT_EQ(kind(lilv_new_float(world_, std::numeric_limits<float>::quiet_NaN()), false, false), "pass");
    EXPECT_EQ(kind(lilv_new_int(world_, 10), false, false), NOT_FLOAT);
    EXPECT_EQ(kind(lilv_new_bool(world_, true), false, false), NOT_FLOAT);
    EXPECT_EQ(kind(lilv_new_string(world_, "0.5"), false, false), NOT_FLOAT);
}

}  // namespace
}  // namespace vetter
