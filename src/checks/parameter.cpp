#include "report.h"

namespace vetter {

const std::array<TestItem, 5> parameter_tests = {{
    {"Parameter Label", nullptr},
    {"Parameter Comment", nullptr},
    {"Parameter Range", nullptr},
    {"Parameter Unit", nullptr},
    {"Parameter Scale Points", nullptr},
}};

}  // namespace vetter
