#!/usr/bin/env python3
"""--open-ui over every installed plugin, in every report format.

vetter checks every plugin lv2ls lists (the default search path) with
--open-ui and no DISPLAY, so that it starts Xvfb for the run, once per report
format (-S all: every plugin has a finding to show). Each run must:
  - end with a status that counts the failed plugins (at most 255), and the
    report must name every plugin URI, once;
  - leave nothing behind: vetter runs in a session of its own, and once it
    has ended no process of that session (a child, a UI's helper, Xvfb) may
    remain;
and the JSON must hold a UI Run table for every UI of every plugin that was
checked to the end, and some UIs that were opened. The UIs by toolkit and what
became of them are printed, with the wall time of each run.

usage: open_ui.py VETTER OUTDIR
"""
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

VETTER, OUTDIR = sys.argv[1:3]
FORMATS = ("text", "json", "junit", "sarif", "lines")


def session_processes(sid):
    out = subprocess.run(["ps", "-o", "pid=,args=", "-s", str(sid)], capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


def run(fmt, uris, env):
    """Runs vetter; returns its status, its wall time in seconds, and what
    was left of its session."""
    path = os.path.join(OUTDIR, "report." + fmt)
    start = time.monotonic()
    with open(path, "wb") as out, open(os.path.join(OUTDIR, fmt + ".err"), "wb") as err:
        p = subprocess.Popen([VETTER, "--open-ui", "--jobs=8", "-S", "all", "--format=" + fmt] + uris, env=env,
                             stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        status = p.wait()
    seconds = time.monotonic() - start
    left = []
    for _ in range(50):  # what was stopped may take a moment to go
        left = session_processes(p.pid)
        if not left:
            break
        time.sleep(0.1)
    for line in left:
        try:
            os.kill(int(line.split()[0]), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    return status, seconds, left


def text_report(path):
    uris = []
    failed = set()
    uri = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^<(.*)>$", line.rstrip("\n"))
            if m:
                uri = m.group(1)
                uris.append(uri)
            elif uri is not None and line.lstrip().startswith("[FAIL]"):
                failed.add(uri)
    return uris, len(failed)


def json_report(path):
    with open(path) as f:
        doc = json.load(f)
    return doc, [p["uri"] for p in doc["plugins"]], doc["summary"]["failed"]


def junit_report(path):
    root = ET.parse(path).getroot()
    suites = list(root.iter("testsuite"))
    failed = sum(1 for s in suites if int(s.get("failures", "0")) + int(s.get("errors", "0")) > 0)
    return [s.get("name") for s in suites], failed


def sarif_report(path):
    with open(path) as f:
        run = json.load(f)["runs"][0]
    named = []
    failing = set()
    for r in run["results"]:
        uri = r["properties"]["pluginUri"]
        if not named or named[-1] != uri:
            named.append(uri)
        if r["properties"]["failsPlugin"] and "suppressions" not in r:
            failing.add(uri)
    for n in run["invocations"][0]["toolExecutionNotifications"]:
        uri = n["properties"]["pluginUri"]
        failing.add(uri)
        if uri not in named:
            named.append(uri)
    return named, len(failing)


def lines_report(path):
    named = []
    failing = set()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.search(r": (error|warning|note): .* \[[^]]*\] <([^>]*)>", line)
            if not m:
                continue
            if not named or named[-1] != m.group(2):
                named.append(m.group(2))
            if m.group(1) == "error":
                failing.add(m.group(2))
    return named, len(failing)


def toolkit_of(results):
    """The UI's class, from the UI Toolkit finding: it names a class that is
    not native to this host, and passes an X11 UI."""
    for r in results:
        if r["test"] == "UI Toolkit":
            message = r.get("message", "")
            m = re.search(r"<[^>]*#([^>#]*)>", message)
            if m:
                return m.group(1)
            if "official external UI" in message:
                return "with show interface"  # a UI of a toolkit, not named
            return "X11UI" if r["status"] == "pass" else "-"
    return "-"


def ui_tally(doc):
    """Every UI by toolkit and what became of it; the UIs of plugins checked
    to the end that lack a UI Run table."""
    tally = collections.Counter()
    missing = []
    for p in doc["plugins"]:
        for ui in p["uis"]:
            run = {r["test"]: r for r in ui["results"] if r["test"].startswith("UI Run ")}
            if any(r["test"] == "UI Binary" for r in ui["results"]):
                continue  # a library that did not load: nothing to open
            inst = run.get("UI Run Instantiation")
            if inst is None:
                if p["state"] == "checked":
                    missing.append(p["uri"] + " " + ui["uri"])
                continue
            message = inst.get("message", "")
            opened = inst["status"] == "pass"
            crash = run.get("UI Run Crash", {})
            if opened and crash.get("status", "pass") != "pass":
                outcome = crash["message"]
                opened = "in instantiation" not in outcome
            elif opened:
                faults = [t for t, r in run.items() if r["status"] not in ("pass", "note")]
                outcome = "opened, " + (", ".join(sorted(faults)) if faults else "clean")
            else:
                outcome = message
            tally[(toolkit_of(ui["results"]), outcome)] += 1
    return tally, missing


def main():
    if shutil.which("Xvfb") is None:
        print("skipped: Xvfb is not installed (scripts/setup.sh installs it)")
        return 77
    os.makedirs(OUTDIR, exist_ok=True)
    env = dict(os.environ)
    env.pop("LV2_PATH", None)
    env.pop("DISPLAY", None)
    uris = sorted(subprocess.run(["lv2ls"], env=env, capture_output=True, text=True).stdout.split())
    if len(uris) < 100:
        print("expected over a hundred installed plugins, lv2ls lists %d" % len(uris))
        return 1
    readers = {"text": text_report, "junit": junit_report, "sarif": sarif_report, "lines": lines_report}
    failures = []
    doc = None
    for fmt in FORMATS:
        status, seconds, left = run(fmt, uris, env)
        path = os.path.join(OUTDIR, "report." + fmt)
        if fmt == "json":
            doc, named, failed = json_report(path)
        else:
            named, failed = readers[fmt](path)
        print("%s: status %d, %d plugins named, %d failed, %.1f s" % (fmt, status, len(named), failed, seconds))
        if status != min(failed, 255):
            failures.append("%s: status %d for %d failed plugins" % (fmt, status, failed))
        if sorted(named) != uris:
            lost = sorted(set(uris) - set(named))
            twice = sorted(u for u, n in collections.Counter(named).items() if n > 1)
            failures.append("%s: %d URIs not named (%s), %d named twice (%s)" %
                            (fmt, len(lost), " ".join(lost[:5]), len(twice), " ".join(twice[:5])))
        if left:
            failures.append("%s: left behind: %s" % (fmt, "; ".join(left)))
    tally, missing = ui_tally(doc)
    for (toolkit, outcome), n in sorted(tally.items()):
        print("%5d %s: %s" % (n, toolkit, outcome))
    if missing:
        failures.append("UIs without a UI Run table: " + ", ".join(missing[:5]))
    if not any(outcome.startswith("opened") for (_, outcome) in tally):
        failures.append("no UI was opened")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
