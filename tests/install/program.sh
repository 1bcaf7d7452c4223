# Sourced by the tests of the manual page and the completion: what the
# program itself says it accepts, so that neither can drift from it.
# Expects $vetter to name the binary.

# The short options, as the usage text lists them ("[-q]").
program_short_options() {
    "$vetter" -h 2>&1 | grep -oE '^   \[-[[:alnum:]]\]' | tr -d ' []'
}

# The long options, as --help lists them ("   --format=...").
program_long_options() {
    "$vetter" --help 2>&1 | grep -oE '^   --[[:alnum:]-]+' | tr -d ' '
}

program_options() {
    program_short_options
    program_long_options
}

# The keywords of -S, -E or -M, from the usage text's "[-S] (no)warn|note|...".
program_keywords() {
    local words
    words=$("$vetter" -h 2>&1 | sed -n "s/^   \[-$1\] (no)\([[:alnum:]|]*\) .*/\1/p" | tr '|' ' ')
    local w
    for w in $words; do
        echo "$w"
        echo "no$w"
    done
}

# The values an option with a fixed list takes, from the error message that
# an unknown value gets ("... expected text, json, junit or sarif.").
program_values() {
    "$vetter" "--$1=?" x 2>&1 | sed -n 's/.*expected \(.*\)\.$/\1/p' | sed 's/, / /g; s/ or / /g' | tr ' ' '\n'
}

# Fails the test when a list that should have come from the program is empty.
require() {
    if [ -z "$2" ]; then
        echo "could not read $1 from $vetter"
        exit 1
    fi
}

# Compares two lists as sets; prints what differs under the given names.
same_set() {
    local what=$1 a_name=$2 a=$3 b_name=$4 b=$5
    local diff
    diff=$(diff <(sort -u <<<"$a") <(sort -u <<<"$b") 2>&1) && return 0
    echo "$what: $a_name (<) and $b_name (>) differ:"
    echo "$diff"
    return 1
}
