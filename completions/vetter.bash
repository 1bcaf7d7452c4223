# Bash completion for vetter: its options, the keywords of -S, -E and -M, the
# values of --format, --junit, --color, --list-tests and --run-phase, and the plugin URIs
# that lv2ls lists when it is installed. Needs nothing of the bash-completion
# package.

# The words of the command line up to the cursor, split at blanks only: bash
# itself also splits at ':' and '=', which cuts URIs and --name=value apart.
_vetter_words() {
    local line=${COMP_LINE:0:COMP_POINT} IFS=$' \t\n'
    read -ra _vetter_line <<<"$line"
    [[ -z $line || $line =~ [[:space:]]$ ]] && _vetter_line+=("")
}

# Offers the candidates that begin with the word being completed. Bash
# replaces only the part of that word after its last word-break character,
# so that much is cut from the front of each candidate.
_vetter_offer() {
    local cur=$1 candidate
    shift
    local tail=${cur##*["$COMP_WORDBREAKS"]}
    local cut=$((${#cur} - ${#tail}))
    COMPREPLY=()
    for candidate in "$@"; do
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate:cut}")
    done
}

# The phases of --run that --run-phase can name.
_vetter_run_phases="noise silence in-place tail notes extremes automation state replays"

# Offers the plugin URIs that begin with the word being completed.
_vetter_offer_uris() {
    local uris=()
    command -v lv2ls >/dev/null 2>&1 && mapfile -t uris < <(lv2ls 2>/dev/null)
    _vetter_offer "$1" "${uris[@]}"
}

_vetter() {
    local _vetter_line
    _vetter_words
    local n=${#_vetter_line[@]}
    local cur=${_vetter_line[n - 1]} prev=
    ((n > 1)) && prev=${_vetter_line[n - 2]}

    # The options end at the first word that is neither an option nor an
    # option's value, or at "--"; every word after that is a plugin URI.
    local i word takes_value=0
    for ((i = 1; i < n - 1; i++)); do
        word=${_vetter_line[i]}
        if ((takes_value)); then
            takes_value=0
        elif [[ $word == -- || $word != -* || $word == - ]]; then
            _vetter_offer_uris "$cur"
            return 0
        elif [[ $word =~ ^-[vhqd]*[MSEIut]$ || $word =~ ^--(jobs|timeout|format|junit|output|color|overrides|source-root|run-rates|run-blocks|seed|repeat|run-phase)$ ]]; then
            takes_value=1
        fi
    done

    # The value of the option before, given as a word of its own.
    local option=
    if [[ $prev =~ ^-[vhqd]*([MSEIut])$ ]]; then
        option=-${BASH_REMATCH[1]}
    elif [[ $prev =~ ^--(jobs|timeout|format|junit|output|color|overrides|source-root|run-rates|run-blocks|seed|repeat|run-phase)$ ]]; then
        option=$prev
    fi
    case $option in
    -S) _vetter_offer "$cur" warn note pass all nowarn nonote nopass noall; return 0 ;;
    -E) _vetter_offer "$cur" warn note all nowarn nonote noall; return 0 ;;
    -M) _vetter_offer "$cur" pack nopack; return 0 ;;
    --format) _vetter_offer "$cur" text json junit sarif lines; return 0 ;;
    --color) _vetter_offer "$cur" auto always never; return 0 ;;
    --junit) _vetter_offer "$cur" compact full; return 0 ;;
    --run-phase) _vetter_offer "$cur" $_vetter_run_phases; return 0 ;;
    -I)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
        ;;
    --output | --overrides)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
    --source-root)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
        ;;
    -u) _vetter_offer_uris "$cur"; return 0 ;;
    -t | --jobs | --timeout | --run-rates | --run-blocks | --seed | --repeat) COMPREPLY=(); return 0 ;;
    esac

    case $cur in
    --format=*) _vetter_offer "$cur" --format={text,json,junit,sarif,lines} ;;
    --list-tests=*) _vetter_offer "$cur" --list-tests={text,json} ;;
    --color=*) _vetter_offer "$cur" --color={auto,always,never} ;;
    --junit=*) _vetter_offer "$cur" --junit={compact,full} ;;
    --run-phase=*)
        local phase phases=()
        for phase in $_vetter_run_phases; do phases+=("--run-phase=$phase"); done
        _vetter_offer "$cur" "${phases[@]}"
        ;;
    --output=* | --overrides=*)
        compopt -o filenames 2>/dev/null
        local file files=() name=${cur%%=*}
        while IFS= read -r file; do files+=("$name=$file"); done < <(compgen -f -- "${cur#*=}")
        _vetter_offer "$cur" "${files[@]}"
        ;;
    --source-root=*)
        compopt -o filenames 2>/dev/null
        local dir dirs=()
        while IFS= read -r dir; do dirs+=("--source-root=$dir"); done < <(compgen -d -- "${cur#*=}")
        _vetter_offer "$cur" "${dirs[@]}"
        ;;
    --jobs=* | --timeout=* | --run-rates=* | --run-blocks=* | --seed=* | --repeat=*) COMPREPLY=() ;;
    -*)
        _vetter_offer "$cur" -v -h -q -d -I -S -E -M -u -t \
            --jobs= --timeout= --run --open-ui --in-process --format= --junit= --output= --color= --overrides= --source-root= \
            --run-rates= --run-blocks= --seed= --repeat= --run-phase= \
            --list-tests --list-tests= --help --version --
        # Leave the cursor after a '=' for the value.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        ;;
    *) _vetter_offer_uris "$cur" ;;
    esac
    return 0
}

complete -F _vetter vetter
