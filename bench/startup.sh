#!/bin/sh
# Time from spawning a program to its first painted frame, measured from
# outside: the clock starts here before the program is started and stops when
# its "first paint" line arrives through a pipe (no polling). The program
# (welcome screen) against the floor (a bare web view on an empty page of the
# same kind of URI scheme), paired per run: floor, then program.
#
# Two series: the login shell is sh with no start-up files; then bash as a
# login shell whose profile takes 0.2 s (the program asks the login shell for
# PATH and tokens while its first window is being made). A third, with sh,
# has WebKit paint on the CPU on both sides: under Xvfb the default is GL in
# software, where the welcome screen's rounded corners make the first frame
# cost more than the floor's one line of text.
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

# Own HOME and data folders, so the user's files stay out of it.
export HOME="$TMP/home" XDG_DATA_HOME="$TMP/data" XDG_CONFIG_HOME="$TMP/config" XDG_CACHE_HOME="$TMP/cache"
export CORVANE_REPORT_PAINT=1
mkdir -p "$HOME"
printf 'sleep 0.2\n' >"$HOME/.bash_profile"

now_ns() { date +%s%N; }

# One run: milliseconds from spawn to the paint line.
one() {
  fifo="$TMP/fifo"
  rm -f "$fifo"
  mkfifo "$fifo"
  t0=$(now_ns)
  "$1" >"$fifo" 2>/dev/null &
  pid=$!
  (sleep 60 && kill $pid 2>/dev/null) >/dev/null 2>&1 &
  watchdog=$!
  t1=""
  while IFS= read -r line; do
    case $line in
      "first paint:"*) t1=$(now_ns); break ;;
    esac
  done <"$fifo"
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  kill $watchdog 2>/dev/null || true
  [ -n "$t1" ] && echo $(( (t1 - t0) / 1000000 ))
}

# Median of the numbers on stdin.
median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "none"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

series() {
  label=$1
  : >"$TMP/floor"
  : >"$TMP/app"
  : >"$TMP/ratio"
  # One warm-up each, so both start from the same page cache.
  one "$FLOOR" >/dev/null || true
  one "$APP" >/dev/null || true
  n=0
  while [ $n -lt "$RUNS" ]; do
    f=$(one "$FLOOR" || true)
    a=$(one "$APP" || true)
    if [ -n "$f" ] && [ -n "$a" ]; then
      echo "$f" >>"$TMP/floor"
      echo "$a" >>"$TMP/app"
      awk -v a="$a" -v f="$f" 'BEGIN { printf "%.3f\n", a / f }' >>"$TMP/ratio"
    fi
    n=$((n + 1))
  done
  echo "$label (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "  floor   median: $(median <"$TMP/floor") ms  ($(tr '\n' ' ' <"$TMP/floor"))"
  echo "  corvane median: $(median <"$TMP/app") ms  ($(tr '\n' ' ' <"$TMP/app"))"
  echo "  median of the paired ratios: $(median <"$TMP/ratio") (target 1.15)"
}

export SHELL=/bin/sh
series "login shell sh, no start-up files"
if [ -x /bin/bash ]; then
  export SHELL=/bin/bash
  series "login shell bash -l, profile taking 0.2 s"
fi
export SHELL=/bin/sh WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
series "login shell sh, both sides painting on the CPU"
