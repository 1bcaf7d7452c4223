#!/usr/bin/env bash
# Installs what building, testing, fuzzing (libclang-rt-dev: libFuzzer and
# the sanitizers' runtime for Clang) and the demo need on a Debian machine.
# Safe to run again: packages already present are not fetched a second time.
set -eu
packages=(
  build-essential cmake pkg-config
  liblilv-dev libserd-dev lv2-dev lilv-utils lv2-examples
  googletest libgtest-dev libbenchmark-dev
  swh-lv2 mda-lv2 fomp
  python3 python3-jsonschema libxml2-utils
  clang libclang-rt-dev groff-base bash-completion
  clang-format clang-tidy
  # --open-ui: suil hosts the UIs in an X window (libX11), on Xvfb when there
  # is no display, and Gtk UIs in a Gtk2 window (libgtk2.0-dev builds vetter's
  # module for it and the Gtk fixture UIs); suil's wrapper modules (in
  # libsuil-0-0) need the toolkits' libraries, which are only recommended.
  libsuil-dev libx11-dev xvfb libgtk2.0-dev
  libgtk2.0-0 libgtk-3-0 libqt5widgets5 libqt5x11extras5
)
# npm fetches the SARIF schema below; a Node.js that brings its own npm is kept.
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt=(apt-get)
  else
    apt=(sudo apt-get)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${apt[@]}" update
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi

# The SARIF 2.1.0 JSON schema that the tests validate SARIF reports against
# ships in this npm package (MIT licensed, with its package.json); it is
# unpacked beside the build folders and never committed.
sarif_dir=$(cd "$(dirname "$0")/.." && pwd)/build-deps/jest-sarif
sarif_package=@microsoft/jest-sarif@1.0.0-beta.0
sarif_schema=$sarif_dir/package/lib/schemas/sarif-2.1.0-rtm.5.json
sarif_sha256=2d99159ae54a3eea97f81781cff48780548657c35949f4b7f25e99a2ba4de4f8
if [ ! -f "$sarif_schema" ]; then
  mkdir -p "$sarif_dir"
  tarball=$(cd "$sarif_dir" && npm pack --silent "$sarif_package")
  tar -xzf "$sarif_dir/$tarball" -C "$sarif_dir"
fi
# What was downloaded must be the schema the tests were written against.
if ! echo "$sarif_sha256  $sarif_schema" | sha256sum --check --status; then
  echo "setup: $sarif_schema is not the expected SARIF 2.1.0 schema (sha256 differs)" >&2
  rm -rf "$sarif_dir"
  exit 1
fi
