#!/usr/bin/env bash
# Makes the Debian package build/tolvane_<version>_<arch>.deb from the tree the main job built
# (build/release), with CPack's DEB generator: it packs what that tree's install rules put under
# /usr, with Debian's copyright and changelog, and builds nothing and runs no test. A tree that is
# not built, is older than the sources, or carries the test builds' hooks is refused, with the
# command that builds it; so is a checkout whose packaged files (resources/, packaging/, the
# removal scripts) differ from its commit, naming them, unless --with-local-changes is given.
# No root needed; needs dpkg-shlibdeps (dpkg-dev).
#
#   bash scripts/make-deb.sh [--tree DIR] [--output DIR] [--with-local-changes]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$root/build/release
output=$root/build
with_local_changes=0
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) tree=${2:?--tree needs a folder}; shift 2 ;;
    --output) output=${2:?--output needs a folder}; shift 2 ;;
    --with-local-changes) with_local_changes=1; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "make-deb.sh: unknown argument: $1 (only --tree DIR, --output DIR and --with-local-changes)" >&2; exit 2 ;;
  esac
done
tree=$(realpath -m "$tree")
output=$(realpath -m "$output")
build_it="TOLVANE_BUILD_ONLY=1 bash scripts/run-main.sh"
refuse() { echo "make-deb.sh: $*" >&2; exit 1; }

command -v dpkg-shlibdeps >/dev/null || refuse "dpkg-shlibdeps is missing: apt-get install dpkg-dev"
cache=$tree/CMakeCache.txt
[ -f "$cache" ] || refuse "$tree is not a build tree; build it first:  $build_it"
# The packaged files as the checkout's commit has them: a local edit (a trial row in
# resources/smartcard-config.xml, say) would reach every user of the package. Each is compared
# in the checkout it really lies in (a link may lead to another).
if [ $with_local_changes = 0 ]; then
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  changed=()
  for path in resources packaging scripts/uninstall.sh scripts/running-programs.sh; do
    real=$(realpath -e -- "$source/$path" 2>/dev/null) || continue
    folder=$real
    [ -d "$folder" ] || folder=$(dirname -- "$real")
    top=$(git -C "$folder" rev-parse --show-toplevel 2>/dev/null) ||
      refuse "$source/$path is in no git checkout, so it cannot be compared with a commit; pack it as it is with --with-local-changes"
    while IFS= read -r file; do
      changed+=("$top/$file")
    done < <(git -C "$top" diff --name-only HEAD -- "$real")
  done
  if [ ${#changed[@]} -gt 0 ]; then
    refuse "packaged files differ from the commit: ${changed[*]}; see the change with  git -C $top diff HEAD -- ${changed[*]}" \
      " and undo it (git -C $top checkout HEAD -- FILE), or pack them as they are with --with-local-changes"
  fi
fi
[ -f "$tree/CPackConfig.cmake" ] ||
  refuse "$tree has no package configuration (configured without the programs, or before the package existed):  $build_it"
for option in TOLVANE_TEST_SEAMS TOLVANE_TEST_SMARTCARD_CONFIG TOLVANE_FUZZ TOLVANE_SANITIZE; do
  if grep -Eiq "^$option:BOOL=(ON|1|TRUE|YES|Y)$|^$option:STRING=.+$" "$cache"; then
    refuse "$tree is built with $option, which no installed program may carry; package the main job's tree:  $build_it"
  fi
done
grep -Eiq '^TOLVANE_HARDENING:BOOL=(ON|1|TRUE|YES|Y)$' "$cache" ||
  refuse "$tree is built without Debian's hardening flags (TOLVANE_HARDENING); package the main job's tree:  $build_it"
grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache" || refuse "$tree is not a Ninja tree as the main job makes:  $build_it"
# Packing must not build: the programs are there and nothing they are made from is newer.
programs=(tolvane-management tolvane-service-macosx tolvane-pkcs11-host tolvane-trust-stores tolvane-bes-macosx tolvane-dispatch)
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
