#!/usr/bin/env bash
# The manual page renders without a single warning from groff, documents
# every option the program has, and names every keyword of -S, -E and -M and
# every value of --format, --junit, --color, --list-tests and --run-phase.
# usage: manual.sh VETTER PAGE
set -u
vetter=$1 page=$2
. "$(dirname "$0")/program.sh"

fail=0
warnings=$(groff -man -Tutf8 -wall -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "groff warns about $page:"
    echo "$warnings"
    fail=1
fi

# The OPTIONS section as plain text; every item's tag begins 7 columns in.
options_text=$(groff -man -Tascii -P-c -P-b -P-u "$page" 2>/dev/null | sed -n '/^OPTIONS$/,/^[A-Z]/p')
documented=$(grep -E '^ {7}-' <<<"$options_text" | sed -E 's/^ +(-[[:alnum:]]|--[[:alnum:]-]+).*/\1/')
options=$(program_options)
require "the options" "$options"
same_set "options" "the program" "$options" "$page" "$documented" || fail=1

# The text of one item: its tag line and the lines up to the next tag.
item_text() {
    awk -v tag="$1" '
        /^       -/ { split($1, t, /[=[]/); inside = (t[1] == tag) }
        inside' <<<"$options_text"
}

check_words() {
    local option=$1 words=$2 text w
    require "the values of $option" "$words"
    text=$(item_text "$option")
    for w in $words; do
        if ! grep -qw -- "$w" <<<"$text"; then
            echo "$page: $option does not name $w"
            fail=1
        fi
    done
}
for k in S E M; do check_words "-$k" "$(program_keywords "$k")"; done
for o in format junit list-tests color run-phase; do check_words "--$o" "$(program_values "$o")"; done

exit $fail
