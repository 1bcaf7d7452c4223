#include "host.h"
#include "report.h"

namespace vetter {

const std::array<TestItem, 9> ui_tests = {{
    {"UI Instance Access", nullptr},
    {"UI Data Access", nullptr},
    {"UI Mixed DSP/UI", nullptr},
    {"UI SOName", nullptr},
    {"UI Extension Data", nullptr},
    {"UI Idle Interface", nullptr},
    {"UI Show Interface", nullptr},
    {"UI Resize Interface", nullptr},
    {"UI Toolkit", nullptr},
}};

bool run_ui_checks(RunState&) { return true; }

}  // namespace vetter
