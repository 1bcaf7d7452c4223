#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR, as a package build does, and
# checks what lands there: the binary, the manual page, the bash completion
# and the documentation, all under the configured prefix and nothing else.
# The installed binary then checks the LV2 example plugins and must report
# them as the binary of the build tree does, byte for byte.
# usage: installed.sh BUILD_DIR [CMAKE]
set -u
build=$(realpath "$1") cmake=${2:-cmake}
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ -z "$prefix" ]; then
    echo "$build is not a configured build folder"
    exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dest=$tmp/dest

if ! DESTDIR=$dest "$cmake" --install "$build" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    exit 1
fi

fail=0
installed=$(cd "$dest" && find . ! -type d | sed 's|^\.||' | sort)
# The completion's folder is bash-completion's choice; the rest is fixed.
expected="$prefix/bin/vetter
$prefix/share/doc/vetter/README.md
$(cd "$(dirname "$0")/../../docs" && ls ./*.md | sed "s|^\.|$prefix/share/doc/vetter|")
$prefix/share/man/man1/vetter.1"
# The Gtk2 host for --open-ui, where the build has it.
gtk2_host=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")/vetter/libvetter_gtk2_host.so
[[ $gtk2_host = /* ]] || gtk2_host=$prefix/$gtk2_host
[ -f "$build/libvetter_gtk2_host.so" ] && expected+=$'\n'$gtk2_host
listed=$(grep -v '/bash-completion/completions/vetter$' <<<"$installed")
if ! diff -u <(sort <<<"$expected") <(echo "$listed"); then
    echo "the files installed differ from the expected ones"
    fail=1
fi
completion=$(grep '/bash-completion/completions/vetter$' <<<"$installed")
if [ "$(wc -l <<<"$completion")" != 1 ] || [[ $completion != "$prefix"/* ]]; then
    echo "expected one bash completion under $prefix, found: $completion"
    fail=1
fi

bin=$dest$prefix/bin/vetter
if ! "$bin" -v 2>"$tmp/version"; then
    echo "the installed vetter -v failed"
    fail=1
fi
if ! grep -qx "$bin $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" "$tmp/version"; then
    echo "the installed vetter -v does not give the project's version:"
    cat "$tmp/version"
    fail=1
fi
if [ -n "$completion" ] && ! bash -c '. "$1" && complete -p vetter' _ "$dest$completion" >/dev/null; then
    echo "the installed completion does not register for vetter"
    fail=1
fi

mapfile -t uris < <(lv2ls | grep '^http://lv2plug.in/plugins/eg-')
if [ "${#uris[@]}" = 0 ]; then
    echo "no LV2 example plugins found (scripts/setup.sh installs lv2-examples)"
    exit 1
fi
"$bin" -q -S all "${uris[@]}" >"$tmp/installed.out" 2>"$tmp/installed.err"
installed_status=$?
"$build/vetter" -q -S all "${uris[@]}" >"$tmp/build.out" 2>"$tmp/build.err"
build_status=$?
if [ "$installed_status" -ge 255 ] || [ "$installed_status" != "$build_status" ]; then
    echo "exit status $installed_status from the installed vetter, $build_status from the build's"
    fail=1
fi
if [ "$(grep -c '^<http://lv2plug.in/plugins/eg-' "$tmp/installed.out")" != "${#uris[@]}" ]; then
    echo "the installed vetter did not report each of the ${#uris[@]} example plugins:"
    cat "$tmp/installed.out" "$tmp/installed.err"
    fail=1
fi
diff -u "$tmp/build.out" "$tmp/installed.out" || { echo "standard output differs"; fail=1; }
diff -u "$tmp/build.err" "$tmp/installed.err" || { echo "standard error differs"; fail=1; }
# The installed vetter finds its Gtk2 host where it was installed: the
# sampler's Gtk UI opens as it does from the build tree.
if [ -f "$build/libvetter_gtk2_host.so" ] && command -v Xvfb >/dev/null; then
    sampler=(-S all --open-ui http://lv2plug.in/plugins/eg-sampler)
    (unset DISPLAY; "$bin" "${sampler[@]}" >"$tmp/installed_ui.out" 2>"$tmp/installed_ui.err")
    (unset DISPLAY; "$build/vetter" "${sampler[@]}" >"$tmp/build_ui.out" 2>"$tmp/build_ui.err")
    if ! grep -q 'PASS.*UI Run Widget' "$tmp/installed_ui.out"; then
        echo "the installed vetter did not open the sampler's Gtk UI:"
        grep -A2 'UI Run' "$tmp/installed_ui.out"
        fail=1
    fi
    # (Standard error holds Gtk's warnings about the sampler's widgets, whose
    # number depends on when the X server's events come.)
    diff -u <(sed "s|$build/vetter|VETTER|" "$tmp/build_ui.out") <(sed "s|$bin|VETTER|" "$tmp/installed_ui.out") ||
        { echo "--open-ui reports differ"; fail=1; }
fi
[ "$fail" = 0 ] && echo "installed under $prefix: ${#uris[@]} example plugins, exit status $installed_status"
exit $fail
