#!/usr/bin/env bash
# Makes the Debian package build/tolvane_<version>_<arch>.deb from the tree the main job built
# (build/release), with CPack's DEB generator: it packs what that tree's install rules put under
# /usr, with Debian's copyright and changelog, and builds nothing and runs no test. A tree that is
# not built, is older than the sources, or carries the test builds' hooks is refused, with the
# command that builds it. No root needed; needs dpkg-shlibdeps (dpkg-dev).
#
#   bash scripts/make-deb.sh [--tree DIR] [--output DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$root/build/release
output=$root/build
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) tree=${2:?--tree needs a folder}; shift 2 ;;
    --output) output=${2:?--output needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "make-deb.sh: unknown argument: $1 (only --tree DIR and --output DIR)" >&2; exit 2 ;;
  esac
done
tree=$(realpath -m "$tree")
output=$(realpath -m "$output")
build_it="TOLVANE_BUILD_ONLY=1 bash scripts/run-main.sh"
refuse() { echo "make-deb.sh: $*" >&2; exit 1; }

command -v dpkg-shlibdeps >/dev/null || refuse "dpkg-shlibdeps is missing: apt-get install dpkg-dev"
cache=$tree/CMakeCache.txt
[ -f "$cache" ] || refuse "$tree is not a build tree; build it first:  $build_it"
[ -f "$tree/CPackConfig.cmake" ] ||
  refuse "$tree has no package configuration (configured without the programs, or before the package existed):  $build_it"
for option in TOLVANE_TEST_SEAMS TOLVANE_TEST_SMARTCARD_CONFIG TOLVANE_FUZZ TOLVANE_SANITIZE; do
  if grep -Eiq "^$option:BOOL=(ON|1|TRUE|YES|Y)$|^$option:STRING=.+$" "$cache"; then
    refuse "$tree is built with $option, which no installed program may carry; package the main job's tree:  $build_it"
  fi
done
grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache" || refuse "$tree is not a Ninja tree as the main job makes:  $build_it"
# Packing must not build: the programs are there and nothing they are made from is newer.
programs=(tolvane-management tolvane-service-macosx tolvane-bes-macosx)
if ! ninja -C "$tree" -n "${programs[@]}" 2>&1 | grep -q '^ninja: no work to do\.$'; then
  refuse "the programs in $tree are not built or are older than the sources; build them:  $build_it"
fi

mkdir -p "$output"
work=$(mktemp -d "$output/.make-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! cpack -G DEB --config "$tree/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  refuse "cpack could not make the package (its output is above)"
fi
debs=("$work"/tolvane_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || refuse "cpack made no single tolvane_*.deb in $work"
package=$output/$(basename "${debs[0]}")
mv -f "${debs[0]}" "$package"
echo "package: $package"
