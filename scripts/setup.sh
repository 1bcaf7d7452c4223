#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian machine.
# Safe to run again: packages already present are not fetched a second time.
set -eu
packages=(
  build-essential cmake pkg-config
  liblilv-dev lv2-dev lilv-utils lv2-examples
  googletest libgtest-dev libbenchmark-dev
  swh-lv2 mda-lv2 fomp
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ]; then
  apt=(apt-get)
else
  apt=(sudo apt-get)
fi
export DEBIAN_FRONTEND=noninteractive
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
