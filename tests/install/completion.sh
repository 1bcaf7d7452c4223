#!/usr/bin/env bash
# The bash completion parses, offers every option the program has and no
# other, the keywords of -S, -E and -M and the values of --format, --junit,
# --color, --list-tests and --run-phase that the program accepts, and the plugin URIs that
# lv2ls lists (here a stand-in), in the places where the program reads them.
# usage: completion.sh VETTER COMPLETION
set -u
vetter=$1 completion=$2
. "$(dirname "$0")/program.sh"

bash -n "$completion" || exit 1
. "$completion"

# What completing the line (the cursor at its end) offers, one per line.
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#1}
    COMPREPLY=()
    _vetter 2>&1
    printf '%s\n' "${COMPREPLY[@]}"
}

fail=0
options=$(program_options)
require "the options" "$options"
# "--jobs=" and "--list-tests=" are offered with their '=' and "--" ends the
# options: the names are what must match the program's.
all_offered=$(complete_line "vetter -")
offered=$(grep -vx -- -- <<<"$all_offered" | sed 's/=$//')
same_set "options" "the program" "$options" "$completion" "$offered" || fail=1

check() {
    local line=$1 want=$2
    same_set "completing \"$line\"" "expected" "$want" "offered" "$(complete_line "$line")" || fail=1
}
for k in S E M; do
    words=$(program_keywords "$k")
    require "the keywords of -$k" "$words"
    check "vetter -$k " "$words"
    check "vetter -q$k " "$words"
done
formats=$(program_values format)
require "the values of --format" "$formats"
check "vetter --format=" "$formats"
check "vetter --format " "$formats"
check "vetter -q --format=j" "$(grep '^j' <<<"$formats")"
colours=$(program_values color)
require "the values of --color" "$colours"
check "vetter --color=" "$colours"
check "vetter --color " "$colours"
junit_forms=$(program_values junit)
require "the values of --junit" "$junit_forms"
check "vetter --junit=" "$junit_forms"
check "vetter --junit " "$junit_forms"
phases=$(program_values run-phase)
require "the values of --run-phase" "$phases"
check "vetter --run-phase=" "$phases"
check "vetter --run-phase " "$phases"
lists=$(program_values list-tests)
require "the values of --list-tests" "$lists"
check "vetter --list-tests=" "$lists"

# Plugin URIs come from lv2ls. Bash replaces only what follows the last ':'
# of a word, so that is what is offered.
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
cat >"$stub/lv2ls" <<'LV2LS'
#!/bin/sh
printf '%s\n' http://example.org/amp http://example.org/amp#stereo urn:example:delay
LV2LS
chmod +x "$stub/lv2ls"
PATH=$stub:$PATH
uri_cases=(
    # line | offered, one per line
    "vetter |http://example.org/amp
http://example.org/amp#stereo
urn:example:delay"
    "vetter http://example.org/a|//example.org/amp
//example.org/amp#stereo"
    "vetter -q -I some.lv2 urn:example:d|delay"
    "vetter -u http://|//example.org/amp
//example.org/amp#stereo"
    "vetter -- urn|urn:example:delay"
    # Options end at the first plugin URI, and at "--".
    "vetter urn:example:delay -|"
    "vetter -- -|"
    # The value of an option is not the end of the options.
    "vetter -S all -|$all_offered"
    "vetter --jobs 2 -|$all_offered"
)
for c in "${uri_cases[@]}"; do
    check "${c%%|*}" "${c#*|}"
done
# Without lv2ls there is nothing to offer, and nothing goes wrong.
rm -f "$stub/lv2ls"
without=$(PATH=$stub complete_line "vetter http://example.org/a")
same_set "completing without lv2ls" "expected" "" "offered" "$without" || fail=1

exit $fail
