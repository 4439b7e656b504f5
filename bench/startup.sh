#!/bin/sh
# Time from process start to the first painted frame: the program (welcome
# screen) against the floor (a bare web view on an empty page of the same
# kind of URI scheme). Both report "first paint: N ms" themselves.
#
#   bench/startup.sh [build folder] [runs]
#
# Needs a display; run it as  xvfb-run -a dbus-run-session -- bench/startup.sh build
set -eu
BUILD=${1:-build}
RUNS=${2:-10}
APP=$BUILD/corvane
FLOOR=$BUILD/startup_floor
[ -x "$APP" ] && [ -x "$FLOOR" ] || { echo "build corvane and startup_floor in $BUILD first" >&2; exit 2; }
[ -n "${DISPLAY:-}" ] || { echo "no display: run under xvfb-run -a dbus-run-session --" >&2; exit 2; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Own HOME and data folders, so the user's files stay out of it; the login
# shell is sh (the program asks it for PATH and tokens at start-up).
export HOME="$TMP/home" XDG_DATA_HOME="$TMP/data" XDG_CONFIG_HOME="$TMP/config" XDG_CACHE_HOME="$TMP/cache"
export SHELL=/bin/sh CORVANE_REPORT_PAINT=1
mkdir -p "$HOME"

# One run: start the program, wait for its paint line, stop it.
one() {
  out="$TMP/out"
  : >"$out"
  "$1" >"$out" 2>/dev/null &
  pid=$!
  i=0
  while ! grep -q '^first paint:' "$out" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 600 ] || ! kill -0 $pid 2>/dev/null; then break; fi
    sleep 0.05
  done
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  sed -n 's/^first paint: \([0-9.]*\) ms$/\1/p' "$out" | head -n 1
}

# Median of the numbers on stdin.
median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "none"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# One warm-up each, so both start from the same page cache.
one "$FLOOR" >/dev/null
one "$APP" >/dev/null
: >"$TMP/floor"
: >"$TMP/app"
n=0
while [ $n -lt "$RUNS" ]; do
  one "$FLOOR" >>"$TMP/floor"
  one "$APP" >>"$TMP/app"
  n=$((n + 1))
done
f=$(median <"$TMP/floor")
a=$(median <"$TMP/app")
echo "floor   median first paint: $f ms  ($(tr '\n' ' ' <"$TMP/floor"))"
echo "corvane median first paint: $a ms  ($(tr '\n' ' ' <"$TMP/app"))"
awk -v a="$a" -v f="$f" 'BEGIN { if (f > 0 && a != "none") printf "ratio: %.2f (target 1.30)\n", a / f }'
