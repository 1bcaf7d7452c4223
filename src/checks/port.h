// Rules of the port table that the parameter table shares, and that unit
// tests reach directly.
#pragma once

#include <lilv/lilv.h>

#include "catalogue.h"
#include "world.h"

namespace vetter {

// A unit value is a URI, or an object described in place as a units:Unit.
bool names_unit(const World& world, const LilvNode* unit);

// Whether a float has no fractional part; infinities have none, NaN has one.
bool has_whole_value(float x);

// Whether a default or bound is written as the kind of literal the port's
// properties call for: an integer, a boolean, or a float, tested in that order.
const Finding* literal_kind(const LilvNode* value, bool integer, bool toggled);

}  // namespace vetter
