#!/usr/bin/env bash
# Runs every way out of the real program many times and counts the runs that did not end as
# they should (wrong exit code, a crash, a sanitizer report). Not a CI test: run it before
# landing a change to start-up or shutdown.
#
#   scripts/exit_loop.sh [BINARY] [ROUNDS]
#
# BINARY defaults to build-test/app/marrowvane, ROUNDS to 50. The window role needs Xvfb and
# xdotool and is skipped without them.
set -u
binary=${1:-build-test/app/marrowvane}
rounds=${2:-50}
work=$(mktemp -d)
trap 'kill "${xvfb_pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
# Leaks count as a wrong end, but for the system libraries' own.
suppressions=$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/program_leaks.supp
export MARROWVANE_NO_CAPTURE=1 MARROWVANE_RELAY_ONLY=1 LSAN_OPTIONS=suppressions=$suppressions:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
unset MARROWVANE_HEADLESS MARROWVANE_LOG

runs=0
bad=0

# A run is good when it ended with the code wanted and left no crash or sanitizer text.
judge() {
  local name=$1 want=$2 got=$3 out=$4
  runs=$((runs + 1))
  if [[ $got != "$want" ]] || grep -qE 'runtime error|Sanitizer|Segmentation|terminate called' "$out"; then
    bad=$((bad + 1))
    echo "FAILED: $name (exit $got, wanted $want); output kept in $out.failed"
    cp "$out" "$out.failed.$runs"
  fi
}

# Waits up to 30 s for the text in the file.
wait_for() {
  local text=$1 file=$2
  for _ in $(seq 300); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts a copy, sends the signal the moment it says it runs, and judges its end.
signalled() {
  local name=$1 sig=$2 ready=$3
  shift 3
  local dir=$work/$name out=$work/$name.out
  rm -rf "$dir"
  MARROWVANE_CONFIG_DIR=$dir "$binary" "$@" >"$out" 2>&1 &
  local pid=$!
  wait_for "$ready" "$out"
  kill -"$sig" "$pid" 2>/dev/null
  wait "$pid"
  judge "$name" 0 $? "$out"
}

ready="running without a window (--headless); Ctrl+C ends it"
touch "$work/not-a-socket"
for ((i = 0; i < rounds; i++)); do
  out=$work/refused.out
  MARROWVANE_CONFIG_DIR=$work/refused env -u DISPLAY "$binary" --serve "$work/not-a-socket" >"$out" 2>&1
  judge "serving refused" 1 $? "$out"

  DISPLAY= signalled headless-term TERM "$ready" --headless
  DISPLAY= signalled headless-int INT "$ready" --headless
  DISPLAY= signalled serving-term TERM "$ready" --serve "$work/core-$i.sock"

  # A second copy loses the lock to a running one and ends at once.
  dir=$work/lock
  rm -rf "$dir"
  MARROWVANE_CONFIG_DIR=$dir DISPLAY= "$binary" --headless >"$work/holder.out" 2>&1 &
  holder=$!
  wait_for "$ready" "$work/holder.out"
  MARROWVANE_CONFIG_DIR=$dir DISPLAY= "$binary" --headless >"$work/second.out" 2>&1
  judge "lock lost" 0 $? "$work/second.out"
  kill -TERM "$holder"
  wait "$holder"
  judge "lock holder, TERM" 0 $? "$work/holder.out"
done

if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  sleep 1
  for ((i = 0; i < rounds; i++)); do
    for sig in TERM INT; do
      dir=$work/window
      out=$work/window.out
      rm -rf "$dir"
      MARROWVANE_CONFIG_DIR=$dir DISPLAY=$display "$binary" >"$out" 2>&1 &
      pid=$!
      for _ in $(seq 300); do
        DISPLAY=$display xdotool search --name '^Marrowvane$' >/dev/null 2>&1 && break
        sleep 0.1
      done
      kill -"$sig" "$pid"
      wait "$pid"
      judge "window, $sig" 0 $? "$out"
      grep -q '] stopping' "$out" || { bad=$((bad + 1)); echo "FAILED: window, $sig: no stopping line"; }
    done
  done
else
  echo "no Xvfb or xdotool: the window role was not run"
fi

echo "$runs runs, $bad not as they should be"
[[ $bad == 0 ]]
