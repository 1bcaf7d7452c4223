// The checks of the UI Run table (--open-ui). The host opens each UI in an X
// window of its own, feeds it port values, lets it idle, shows and hides it
// and cleans it up, and keeps the first sign of each fault it saw; these
// checks judge what it kept.
#include <lv2/ui/ui.h>

#include <initializer_list>

#include "checks/subjects.h"

namespace vetter {

namespace {

// A fault the host kept and the finding that reports it.
struct Kept {
    // A pointer to a member, not to an object: it names which Detail of UiRunSeen to read and is
    // joined to a run only inside first_kept. This lets each check list its faults as constant
    // data.
    Detail UiRunSeen::*slot;
    const Finding* finding;
};

// The first of these faults the run kept, in this order; nothing without a run.
Verdict first_kept(const UiSubject& s, std::initializer_list<Kept> faults) {
    // s.run is null for a UI that was not run; the check then gives no finding, so this must come
    // before the slot is read.
    if (s.run == nullptr) return nullptr;
    for (const Kept& fault : faults) {
        // A Detail that tests true holds a kept fault, and it becomes the text for the finding's
        // %s. The loop returns at once, so a check reports one fault per UI even when the run kept
        // several.
        if (const Detail& detail = s.run->*fault.slot) return {fault.finding, detail};
    }
    return nullptr;
}

// ---- UI Run Instantiation

constexpr Finding UI_NOT_OPENED{LEVEL_NOTE, 0, "UI not opened: %s", LV2_UI__UI,
                                "The UI could not be opened in this run, so the UI Run checks judged nothing."};
// This is a failure where UI_NOT_OPENED is only a note: here the UI itself refused, while the
// other says that the run did not get as far as judging it.
constexpr Finding UI_NOT_INSTANTIATED{LEVEL_FAIL, 0, "UI instantiation failed: %s", LV2_UI__UI,
                                      "instantiate() returned no UI although the host offered every feature the "
                                      "UI requires; a host shows an error instead of the editor."};

constexpr const Finding* UI_RUN_INSTANTIATION_FINDINGS[] = {&UI_NOT_OPENED, &UI_NOT_INSTANTIATED};

// Not being opened is looked at first, so if both slots were filled the note would hide the
// failure.
Verdict check_run_instantiation(const UiSubject& s) {
    return first_kept(s,
                      {{&UiRunSeen::not_opened, &UI_NOT_OPENED}, {&UiRunSeen::not_instantiated, &UI_NOT_INSTANTIATED}});
}

// ---- UI Run Crash

constexpr Finding UI_STOPPED{LEVEL_FAIL, 0, "UI %s", LV2_UI__UI,
                             "A call into the UI's code crashed, called exit() or did not return within the time "
                             "limit; in a host that takes the whole session down."};

constexpr const Finding* UI_RUN_CRASH_FINDINGS[] = {&UI_STOPPED};

// The slot's text completes the message "UI %s", so it has to read as a predicate, with the UI as
// its subject.
Verdict check_run_crash(const UiSubject& s) { return first_kept(s, {{&UiRunSeen::stopped, &UI_STOPPED}}); }

// ---- UI Run Port Writes

constexpr Finding UI_WRITE_BAD_INDEX{LEVEL_FAIL, 0, "write to a port that does not exist: %s", LV2_UI__portIndex,
                                     "write_function() and touch() take the index of one of the plugin's ports."};
constexpr Finding UI_WRITE_BAD_PROTOCOL{LEVEL_FAIL, 0, "write in a protocol the port does not take: %s",
                                        LV2_UI__protocol,
                                        "Protocol 0 (ui:floatProtocol) carries one float to a control input; "
                                        "atom:atomTransfer and atom:eventTransfer carry an atom to an atom input."};
constexpr Finding UI_WRITE_OUT_OF_BOUNDS{LEVEL_FAIL, 0, "write of a value outside the port's bounds: %s",
                                         LV2_CORE__minimum,
                                         "A UI must keep the values it writes within the port's lv2:minimum and "
                                         "lv2:maximum; plugins need not check them again."};

constexpr const Finding* UI_RUN_PORT_WRITES_FINDINGS[] = {&UI_WRITE_BAD_INDEX, &UI_WRITE_BAD_PROTOCOL,
                                                          &UI_WRITE_OUT_OF_BOUNDS};

// The order goes from the most basic fault to the finest: without an existing port there is no
// protocol to match, and without a fitting protocol no value to hold against the bounds. A run
// that kept both a bad index and a value out of bounds reports only the index until that is put
// right.
Verdict check_run_port_writes(const UiSubject& s) {
    return first_kept(s, {{&UiRunSeen::bad_index, &UI_WRITE_BAD_INDEX},
                          {&UiRunSeen::bad_protocol, &UI_WRITE_BAD_PROTOCOL},
                          {&UiRunSeen::out_of_bounds, &UI_WRITE_OUT_OF_BOUNDS}});
}

// ---- UI Run Widget

constexpr Finding UI_NO_WIDGET{LEVEL_FAIL, 0, "an embeddable UI returned no widget", LV2_UI__parent,
                               "instantiate() must set the widget of an embeddable UI; a host has nothing "
                               "to put into its window otherwise."};

constexpr const Finding* UI_RUN_WIDGET_FINDINGS[] = {&UI_NO_WIDGET};

Verdict check_run_widget(const UiSubject& s) {
    // no_widget is a plain yes or no with no detail to show, so this check cannot go through
    // first_kept and repeats its test for a missing run.
    if (s.run == nullptr || !s.run->no_widget) return nullptr;
    return &UI_NO_WIDGET;
}

// ---- UI Run Cleanup

constexpr Finding UI_STILL_MAPPED{LEVEL_FAIL, 0, "window still mapped after cleanup: %s", LV2_UI__UI,
                                  "cleanup() must destroy, or at least unmap, every window the UI made; a host "
                                  "would be left with a window nobody owns."};

constexpr const Finding* UI_RUN_CLEANUP_FINDINGS[] = {&UI_STILL_MAPPED};

// Reports the first window the host kept as still mapped; a cleanup that leaves several windows
// still gives one finding.
Verdict check_run_cleanup(const UiSubject& s) { return first_kept(s, {{&UiRunSeen::still_mapped, &UI_STILL_MAPPED}}); }

// ---- UI Run Idle

constexpr Finding UI_IDLE_CLOSED{LEVEL_FAIL, 0, "idle() reported the UI closed while it was open: %s",
                                 LV2_UI__idleInterface,
                                 "idle() returns non-zero only once the user has closed the UI; a host closes "
                                 "the editor when it does."};

constexpr const Finding* UI_RUN_IDLE_FINDINGS[] = {&UI_IDLE_CLOSED};

// Relies on the host to keep only a non-zero idle() that came while the UI was open; the check
// does not look at the timing again.
Verdict check_run_idle(const UiSubject& s) { return first_kept(s, {{&UiRunSeen::idle_closed, &UI_IDLE_CLOSED}}); }

// ---- UI Run Resize

constexpr Finding UI_BAD_RESIZE{LEVEL_WARN, 0, "resize request out of bounds: %s", LV2_UI__resize,
                                "A UI asks for a size of at least 1 x 1 and at most 16384 x 16384 pixels."};

// Its one finding is a warning, so an odd size request does not count as a failure by itself,
// unlike the faults of the other run checks that judge an opened UI.
constexpr const Finding* UI_RUN_RESIZE_FINDINGS[] = {&UI_BAD_RESIZE};

Verdict check_run_resize(const UiSubject& s) { return first_kept(s, {{&UiRunSeen::bad_resize, &UI_BAD_RESIZE}}); }

}  // namespace

// Each row pairs a check with the findings it can return. The checks read the same kept run and
// change nothing, so no row depends on one before it.
constexpr TestItem UI_RUN_TESTS[] = {
    {"UI Run Instantiation", check_run_instantiation, UI_RUN_INSTANTIATION_FINDINGS},
    {"UI Run Crash", check_run_crash, UI_RUN_CRASH_FINDINGS},
    {"UI Run Port Writes", check_run_port_writes, UI_RUN_PORT_WRITES_FINDINGS},
    {"UI Run Widget", check_run_widget, UI_RUN_WIDGET_FINDINGS},
    {"UI Run Cleanup", check_run_cleanup, UI_RUN_CLEANUP_FINDINGS},
    {"UI Run Idle", check_run_idle, UI_RUN_IDLE_FINDINGS},
    {"UI Run Resize", check_run_resize, UI_RUN_RESIZE_FINDINGS},
};
static_assert(all_take<UiSubject>(UI_RUN_TESTS));

// Points into UI_RUN_TESTS, whose static storage keeps the span valid for the whole program.
const std::span<const TestItem> ui_run_tests = UI_RUN_TESTS;

}  // namespace vetter
