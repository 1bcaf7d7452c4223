#include "report.h"

namespace vetter {

const std::array<TestItem, 28> plugin_tests = {{
    {"Plugin LV2_PATH", nullptr},
    {"Plugin Instantiation", nullptr},
    {"Plugin Verification", nullptr},
    {"Plugin Name", nullptr},
    {"Plugin License", nullptr},
    {"Plugin Author Name", nullptr},
    {"Plugin Author Email", nullptr},
    {"Plugin Author Homepage", nullptr},
    {"Plugin Version Minor", nullptr},
    {"Plugin Version Micro", nullptr},
    {"Plugin Project", nullptr},
    {"Plugin Class", nullptr},
    {"Plugin Features", nullptr},
    {"Plugin Extension Data", nullptr},
    {"Plugin Worker", nullptr},
    {"Plugin Options Iface", nullptr},
    {"Plugin Options Feature", nullptr},
    {"Plugin URI-Map", nullptr},
    {"Plugin State", nullptr},
    {"Plugin Comment", nullptr},
    {"Plugin Shortdesc", nullptr},
    {"Plugin Inline Display", nullptr},
    {"Plugin Hard RT Capable", nullptr},
    {"Plugin In Place Broken", nullptr},
    {"Plugin Is Live", nullptr},
    {"Plugin Fixed Block", nullptr},
    {"Plugin PowerOf2 Block", nullptr},
    {"Plugin Patch", nullptr},
}};

}  // namespace vetter
