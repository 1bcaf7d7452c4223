#include "report.h"

namespace vetter {

const std::array<TestItem, 14> port_tests = {{
    {"Port Class", nullptr},
    {"Port Properties", nullptr},
    {"Port Default", nullptr},
    {"Port Minimum", nullptr},
    {"Port Maximum", nullptr},
    {"Port Range", nullptr},
    {"Port Event Port", nullptr},
    {"Port Atom Port", nullptr},
    {"Port Morph Port", nullptr},
    {"Port Comment", nullptr},
    {"Port Group", nullptr},
    {"Port Units", nullptr},
    {"Port Symbol", nullptr},
    {"Port Scale Points", nullptr},
}};

}  // namespace vetter
