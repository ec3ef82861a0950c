#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/bootstrap against stand-in dpkg-query, dpkg, apt-get, sudo and id on
# a PATH of their own: what it installs, how (root, sudo, neither), and that
# nothing missing means no apt call at all; and each set's whole list. Each
# case compares the exact output and the exact apt calls.
#
#   tests/bootstrap_test.sh PATH/TO/scripts/bootstrap
set -uo pipefail

bootstrap=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A PATH holding only the stand-ins and the few real tools the script runs.
make_path() {
  local with_sudo=$1 with_cmake=$2 bin="$work/bin"
  rm -rf "$bin"
  mkdir -p "$bin"
  for tool in sh env grep cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  # Installed packages are the lines of $work/installed.
  cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
for last; do :; done
grep -qx "$last" "$STANDIN/installed" && printf installed
exit 0
EOF
  cat >"$bin/dpkg" <<'EOF'
#!/bin/sh
[ "$1" = --print-foreign-architectures ] && { cat "$STANDIN/architectures"; exit 0; }
echo "dpkg $*" >>"$STANDIN/calls"
EOF
  cat >"$bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$STANDIN/calls"
EOF
  cat >"$bin/id" <<'EOF'
#!/bin/sh
echo "$STANDIN_UID"
EOF
  if [ "$with_sudo" = yes ]; then
    cat >"$bin/sudo" <<'EOF'
#!/bin/sh
printf 'sudo ' >>"$STANDIN/calls"
"$@"
EOF
  fi
  if [ "$with_cmake" = yes ]; then
    for tool in cmake g++ make; do printf '#!/bin/sh\n' >"$bin/$tool"; done
  else
    for tool in g++ make; do printf '#!/bin/sh\n' >"$bin/$tool"; done
  fi
  chmod +x "$bin"/*
}

# case NAME SET UID SUDO CMAKE INSTALLED ARCHITECTURES STATUS OUT ERR CALLS
run_case() {
  local name=$1 set=$2 uid=$3 sudo=$4 cmake=$5 installed=$6 architectures=$7
  local want_status=$8 want_out=$9 want_err=${10} want_calls=${11}
  make_path "$sudo" "$cmake"
  printf '%s' "$installed" | tr ' ' '\n' >"$work/installed"
  printf '%s' "$architectures" >"$work/architectures"
  : >"$work/calls"
  local status=0
  STANDIN=$work STANDIN_UID=$uid PATH="$work/bin" "$work/bin/sh" "$bootstrap" $set \
    >"$work/out" 2>"$work/err" || status=$?
  local ok=1
  [ "$status" = "$want_status" ] || { echo "$name: status $status, want $want_status"; ok=0; }
  [ "$(cat "$work/out")" = "$want_out" ] || { echo "$name: stdout"; cat "$work/out"; echo "want:"; echo "$want_out"; ok=0; }
  [ "$(cat "$work/err")" = "$want_err" ] || { echo "$name: stderr"; cat "$work/err"; echo "want:"; echo "$want_err"; ok=0; }
  [ "$(cat "$work/calls")" = "$want_calls" ] || { echo "$name: calls"; cat "$work/calls"; echo "want:"; echo "$want_calls"; ok=0; }
  if [ "$ok" = 1 ]; then echo "ok: $name"; else failures=$((failures + 1)); fi
}

demo="zlib1g-dev libbz2-dev liblzma-dev libdeflate-dev"
tests="$demo libgtest-dev libdynamite-dev"
windows="$tests ninja-build g++-mingw-w64-i686 g++-mingw-w64-x86-64 libz-mingw-w64-dev googletest dpkg-dev wine wine64"

run_case "nothing missing: no apt call" tests 0 yes yes "$tests" "" 0 "" "" ""
run_case "as root: update once, then install what is missing" tests 0 yes yes "$demo libgtest-dev" "" 0 \
  "scripts/bootstrap: installing libdynamite-dev" "" \
  "apt-get update -qq
apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends libdynamite-dev"
run_case "with sudo: both calls through sudo" demo 1000 yes yes "zlib1g-dev libbz2-dev" "" 0 \
  "scripts/bootstrap: installing liblzma-dev libdeflate-dev" "" \
  "sudo apt-get update -qq
sudo apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends liblzma-dev libdeflate-dev"
run_case "no root, no sudo: the lines to run, no apt call" demo 1000 no no "$demo" "" 1 "" \
  "scripts/bootstrap: missing Debian packages; run as root:
apt-get update
apt-get install -y --no-install-recommends cmake
then run the command again." ""
run_case "a missing cmake counts" demo 0 yes no "$demo" "" 0 \
  "scripts/bootstrap: installing cmake" "" \
  "apt-get update -qq
apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends cmake"
run_case "an i386 package: the architecture first" windows 0 yes yes "$windows" "" 0 \
  "scripts/bootstrap: installing wine32:i386" "" \
  "dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends wine32:i386"
run_case "an i386 package where i386 is there" windows 0 yes yes "$windows" "i386" 0 \
  "scripts/bootstrap: installing wine32:i386" "" \
  "apt-get update -qq
apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends wine32:i386"
run_case "no root, no sudo, i386: all three lines" windows 1000 no yes "$windows" "" 1 "" \
  "scripts/bootstrap: missing Debian packages; run as root:
dpkg --add-architecture i386
apt-get update
apt-get install -y --no-install-recommends wine32:i386
then run the command again." ""
run_case "an unknown set" nonsense 0 yes yes "" "" 2 "" "usage: scripts/bootstrap demo|tests|packages|windows|ci|coverage" ""

# Each set on a machine with none of its packages: the whole list, in order,
# written out here in full, so a package lost from any set fails its case.
install="apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends"
set_case() {
  local set=$1 list=$2
  run_case "set $set: every package of it" "$set" 0 yes yes "" "i386" 0 \
    "scripts/bootstrap: installing $list" "" \
    "apt-get update -qq
$install $list"
}
set_case demo "zlib1g-dev libbz2-dev liblzma-dev libdeflate-dev"
set_case tests "zlib1g-dev libbz2-dev liblzma-dev libdeflate-dev libgtest-dev libdynamite-dev"
set_case packages "zlib1g-dev libbz2-dev liblzma-dev libdeflate-dev dpkg-dev file git"
set_case windows "zlib1g-dev libbz2-dev liblzma-dev libdeflate-dev libgtest-dev libdynamite-dev ninja-build \
g++-mingw-w64-i686 g++-mingw-w64-x86-64 libz-mingw-w64-dev googletest dpkg-dev wine wine64 wine32:i386"
set_case ci "zlib1g-dev libbz2-dev liblzma-dev libdeflate-dev libgtest-dev libdynamite-dev dpkg-dev file git \
ninja-build g++-mingw-w64-i686 g++-mingw-w64-x86-64 libz-mingw-w64-dev googletest wine wine64 wine32:i386 \
clang libclang-rt-dev lintian debootstrap"
set_case coverage "zlib1g-dev libbz2-dev liblzma-dev libdeflate-dev libgtest-dev libdynamite-dev gcovr"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
