#!/usr/bin/env python3
"""The SARIF of every installed plugin, as code scanning takes it.

vetter checks every plugin lv2ls lists (the default search path), four
children at a time, twice, into SARIF. Then:
  - each document validates against the SARIF 2.1.0 schema;
  - every result has a fingerprint of its own and a region with its start
    line;
  - the two runs give every plugin that ended the same way in both the same
    results with the same fingerprints (a plugin may crash in one run and not
    in the other: those are left out).

usage: sarif.py VETTER SARIF_SCHEMA OUTDIR
"""
import json
import os
import subprocess
import sys

import jsonschema

VETTER, SARIF_SCHEMA, OUTDIR = sys.argv[1:4]
KEY = "vetterFinding/v1"


def run(name, uris):
    path = os.path.join(OUTDIR, name + ".sarif")
    env = dict(os.environ)
    env.pop("LV2_PATH", None)
    subprocess.run([VETTER, "-q", "--jobs=4", "--format=sarif", "--output=" + path] + uris, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path) as f:
        return json.load(f)


def by_plugin(doc):
    """The (rule, message, fingerprint) of each plugin's results, and the
    plugins that were not checked to the end."""
    results = {}
    for r in doc["runs"][0]["results"]:
        results.setdefault(r["properties"]["pluginUri"], []).append(
            (r["ruleId"], r["message"]["text"], r.get("partialFingerprints", {}).get(KEY)))
    unfinished = {n["properties"]["pluginUri"] for n in doc["runs"][0]["invocations"][0]["toolExecutionNotifications"]}
    return results, unfinished


def main():
    os.makedirs(OUTDIR, exist_ok=True)
    env = dict(os.environ)
    env.pop("LV2_PATH", None)
    uris = sorted(subprocess.run(["lv2ls"], env=env, capture_output=True, text=True).stdout.split())
    if len(uris) < 100:
        print("expected over a hundred installed plugins, lv2ls lists %d" % len(uris))
        return 1
    with open(SARIF_SCHEMA) as f:
        validator = jsonschema.Draft4Validator(json.load(f))
    failures = []
    docs = [run("first", uris), run("second", uris)]
    for name, doc in zip(("first", "second"), docs):
        errors = list(validator.iter_errors(doc))
        if errors:
            failures.append("%s run: %d schema errors, the first: %s at %s" %
                            (name, len(errors), errors[0].message, list(errors[0].path)))
        results = doc["runs"][0]["results"]
        prints = [r.get("partialFingerprints", {}).get(KEY) for r in results]
        if None in prints or len(set(prints)) != len(prints):
            failures.append("%s run: %d results, %d distinct fingerprints" % (name, len(results), len(set(prints))))
        regions = sum(1 for r in results
                      if r["locations"][0].get("physicalLocation", {}).get("region", {}).get("startLine", 0) > 0)
        print("%s run: %d plugins, %d results, %d with a region" % (name, len(uris), len(results), regions))
        if regions != len(results):
            failures.append("%s run: %d of %d results have no region.startLine" %
                            (name, len(results) - regions, len(results)))
    (first, first_unfinished), (second, second_unfinished) = by_plugin(docs[0]), by_plugin(docs[1])
    for uri in uris:
        if uri in first_unfinished or uri in second_unfinished:
            continue
        if first.get(uri, []) != second.get(uri, []):
            failures.append("%s: the two runs differ:\n%r\n%r" % (uri, first.get(uri), second.get(uri)))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
