#!/usr/bin/env python3
"""The report of a run that a signal stopped midway: it lists every URI asked
for, in order, each with the state it was left in, says that the run was
interrupted and by which signal, and gives the status the process ended with.

usage: interrupted.py FORMAT REPORT STATUS SIGNAL JUNIT_XSD SARIF_SCHEMA URI:STATE...

FORMAT is text, json, sarif or junit; STATUS the process's exit status; SIGNAL
the signal's name (SIGTERM). Prints what differs and exits 1.
"""
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

FORMAT, REPORT, STATUS, SIGNAL, JUNIT_XSD, SARIF_SCHEMA = sys.argv[1:7]
STATUS = int(STATUS)
WANT = [tuple(arg.rsplit(":", 1)) for arg in sys.argv[7:]]
NOT_CHECKED = "not checked: the run was interrupted by " + SIGNAL
failures = []


def expect(what, got, want):
    if got != want:
        failures.append("%s %s: %r, expected %r" % (FORMAT, what, got, want))


def left():
    return [uri for uri, state in WANT if state == "not_checked"]


def check_text(text):
    blocks = re.split(r"(?m)^(?=<)", text)
    expect("URIs", [b.split("\n", 1)[0] for b in blocks if b], ["<%s>" % uri for uri, _ in WANT])
    for block, (uri, state) in zip((b for b in blocks if b), WANT):
        if state == "not_checked":
            want = "<%s>\n    [FAIL]  Plugin Run\n              %s\n" % (uri, NOT_CHECKED)
            want += "              seeAlso: <http://lv2plug.in/ns/lv2core#Plugin>\n\n"
        else:
            # The clean plugin's report, as ever.
            want = "<%s>\n\n" % uri
        expect("block of %s (%s)" % (uri, state), block, want)


def check_json(doc):
    expect("URIs and states", [(p["uri"], p["state"]) for p in doc["plugins"]], WANT)
    expect("interrupted", doc.get("interrupted"), SIGNAL)
    summary = doc["summary"]
    expect("exit_status", summary["exit_status"], STATUS)
    expect("not_checked", summary.get("not_checked"), len(left()))
    expect("passed", summary["passed"], sum(1 for p in doc["plugins"] if p["pass"]))
    expect("failed", summary["failed"], len(WANT) - len(left()) - summary["passed"])


def check_sarif(doc):
    import jsonschema
    with open(SARIF_SCHEMA) as f:
        errors = list(jsonschema.Draft4Validator(json.load(f)).iter_errors(doc))
    expect("schema errors", [e.message for e in errors[:1]], [])
    invocation = doc["runs"][0]["invocations"][0]
    expect("executionSuccessful", invocation["executionSuccessful"], False)
    expect("exitCode", invocation["exitCode"], STATUS)
    expect("exitSignalName", invocation.get("exitSignalName"), SIGNAL)
    expect("exitSignalNumber", invocation.get("exitSignalNumber"), STATUS - 128)
    notes = invocation["toolExecutionNotifications"]
    expect("notifications", [(n["properties"]["pluginUri"], n["properties"]["state"]) for n in notes],
           [(uri, "not_checked") for uri in left()])


def check_junit(xml_text):
    v = subprocess.run(["xmllint", "--noout", "--schema", JUNIT_XSD, REPORT], capture_output=True, text=True)
    expect("validation", v.returncode, 0)
    suites = ET.fromstring(xml_text).findall("testsuite")
    properties = [{p.get("name"): p.get("value") for p in s.iter("property")} for s in suites]
    expect("URIs and states", [(s.get("name"), p.get("state")) for s, p in zip(suites, properties)], WANT)
    expect("interrupted", {p.get("interrupted") for p in properties}, {SIGNAL})
    errors = [(s.get("name"), e.get("type"), e.get("message")) for s in suites for e in s.iter("error")]
    expect("errors", errors, [(uri, "not_checked", NOT_CHECKED) for uri in left()])


def main():
    with open(REPORT, encoding="utf-8") as f:
        text = f.read()
    if FORMAT == "text":
        check_text(text)
    elif FORMAT == "json":
        check_json(json.loads(text))
    elif FORMAT == "sarif":
        check_sarif(json.loads(text))
    else:
        check_junit(text)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
