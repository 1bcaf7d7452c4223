#!/usr/bin/env bash
# Lints the tree: every C and C++ source and header must be formatted as
# .clang-format says, and clang-tidy, configured by .clang-tidy, must find
# nothing in the translation units of src/, tests/unit/ and bench/ (nor in the
# headers of src/ they include).
#   scripts/lint.sh [BUILD_DIR]   (default: build)
# BUILD_DIR is a build configured with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON.
# Prints nothing when the tree is clean; otherwise names each file and line
# and exits with status 1.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
db=$build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "lint: $db is missing; configure $build with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
  exit 2
fi
status=0

mapfile -d '' sources < <(find src tests/unit tests/fuzz tests/fixture_lib tests/fixtures bench -type f \
  \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: the files above are not formatted; clang-format -i FILE formats one" >&2
  status=1
fi

# The build's translation units under src/, tests/unit/, tests/fuzz/ and bench/ of this
# tree; the fixture plugins are C written against the plugin API, not vetter.
mapfile -t units < <(python3 - "$db" "$(pwd -P)" <<'EOF'
import json, os, sys
db, root = sys.argv[1], sys.argv[2]
units = set()
for entry in json.load(open(db)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.startswith(("src/", "tests/unit/", "tests/fuzz/", "bench/")):
        units.add(path)
print("\n".join(sorted(units)))
EOF
)
if [ -z "${units[*]}" ]; then
  echo "lint: $db lists no file of src/, tests/unit/ or bench/ of $(pwd -P)" >&2
  exit 2
fi

# One clang-tidy a translation unit, as many at once as there are cores; each
# keeps its output in a log of its own, kept only when it found something.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
tidy_unit() {  # build dir, log dir, translation unit
  local log
  log=$2/$(echo "${3#/}" | tr / _).log
  clang-tidy -p "$1" --quiet --warnings-as-errors='*' "$3" >"$log" 2>&1 || return 1
  rm -f "$log"
}
export -f tidy_unit
if ! printf '%s\0' "${units[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'tidy_unit "$@"' _ "$build" "$logs"; then
  # A header's warning comes once from every unit that includes it: each
  # diagnostic, with the lines under it, is shown once.
  cat "$logs"/*.log | grep -v -E '^[0-9]+ warnings? (generated|treated as errors?)\.?$' | awk '
    function flush() { if (block != "" && !(block in seen)) { seen[block] = 1; printf "%s", block }; block = "" }
    /:[0-9]+:[0-9]+: (warning|error): / { flush() }
    { block = block $0 "\n" }
    END { flush() }' >&2
  echo "lint: clang-tidy found the warnings above" >&2
  status=1
fi
exit "$status"
