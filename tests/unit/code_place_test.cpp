// Naming the function a return address lies in: a function of this test
// program that no dynamic symbol names is found in its own symbol table, and
// of several frames the one inside the chosen object wins.
#include "code_place.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

namespace vetter {
namespace {

// An address inside a function, as a return address would be: past its
// first byte.
const void* inside(const void* function) { return static_cast<const char*>(function) + 4; }

__attribute__((noinline)) int local_function(int x) { return x * 3 + 1; }

TEST(CodePlaces, NamesFunctionsOfTheirObject) {
    CodePlaces places;
    const std::string& local = places.name(inside(reinterpret_cast<const void*>(&local_function)));
    EXPECT_EQ(local, "vetter::(anonymous namespace)::local_function(int) (vetter_unit)");
    // The same address again is the same text, looked up once.
    EXPECT_EQ(&places.name(inside(reinterpret_cast<const void*>(&local_function))), &local);
    EXPECT_EQ(places.name(nullptr), "");

    const void* own = object_base(reinterpret_cast<const void*>(&local_function));
    const void* libc = object_base(reinterpret_cast<const void*>(&std::abort));
    ASSERT_NE(own, nullptr);
    ASSERT_NE(libc, nullptr);
    ASSERT_NE(own, libc);
    std::array<void*, 3> frames = {nullptr, const_cast<void*>(inside(reinterpret_cast<const void*>(&std::abort))),
                                   const_cast<void*>(inside(reinterpret_cast<const void*>(&local_function)))};
    // The nearest frame in the chosen object, even when others come first.
    EXPECT_EQ(places.nearest(frames, own, nullptr), local);
    // None there: the first frame outside the one skipped.
    const std::string in_libc = places.nearest(frames, nullptr, own);
    EXPECT_NE(in_libc.find("libc.so"), std::string::npos) << in_libc;
    EXPECT_EQ(places.nearest({}, own, nullptr), "");
}

}  // namespace
}  // namespace vetter
