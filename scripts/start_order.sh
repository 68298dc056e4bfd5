#!/usr/bin/env bash
# Writes app/start_order.txt again: the functions of the program that a headless start in a warm
# folder and a few idle seconds run, which the optimised builds lay side by side (CMakeLists.txt).
# Run it after changes to start-up or to the idle loop; a stale list costs memory, never
# correctness. It runs the optimised program of each build folder named (default build-bench and
# build-opt, as scripts/bench.sh and scripts/test_optimised.sh make them: Release and
# RelWithDebInfo inline differently) under valgrind's callgrind, as bench/startup.cpp runs it: no
# display, no capture, no UDP socket. The list holds the functions of all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build-bench build-opt)
for build in "${builds[@]}"; do
  [ -x "$build/app/marrowvane" ] || { echo "no program at $build/app/marrowvane: build it first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/marrowvane-start-order-XXXXXX)
pid=
finish() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

# Waits until the copy's output holds its ready line, or gives up after $2 tenths of a second.
ready_line="running without a window (--headless); Ctrl+C ends it"
wait_ready() {
  for _ in $(seq "$2"); do
    grep -qF "$ready_line" "$1" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the copy never said it was ready:" >&2
  cat "$1" >&2
  exit 1
}

run() {
  env -u DISPLAY MARROWVANE_CONFIG_DIR="$work/config" MARROWVANE_NO_CAPTURE=1 MARROWVANE_RELAY_ONLY=1 "$@" \
    --headless >"$work/output" 2>&1 &
  pid=$!
}

profile() {
  local program="$2/app/marrowvane"
  rm -rf "$work/config"
  # A first run makes the key and the settings: the order is that of every later start.
  run "$program"
  wait_ready "$work/output" 100
  kill -INT "$pid"
  wait "$pid" || true

  # Valgrind cannot read clang's DWARF 5: it runs a copy with the symbols but no debug information.
  mkdir -p "$work/program-$1"
  objcopy --strip-debug "$program" "$work/program-$1/marrowvane"
  run valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/calls-$1" "$work/program-$1/marrowvane"
  wait_ready "$work/output" 600
  sleep 3
  # The counts up to here: a start and its idle loop, not the shutdown.
  callgrind_control --dump=idle "$pid" >/dev/null 2>&1
  for _ in $(seq 100); do
    compgen -G "$work/calls-$1.*" >/dev/null && break
    sleep 0.1
  done
  kill -INT "$pid"
  wait "$pid" || true
  pid=
}

for i in "${!builds[@]}"; do profile "$i" "${builds[$i]}"; done
python3 - "$work" "${#builds[@]}" >app/start_order.txt <<'EOF'
import glob, re, sys

work, runs = sys.argv[1], int(sys.argv[2])
seen = set()
for run in range(runs):
    dump = sorted(glob.glob(f"{work}/calls-{run}.*"))[0]
    # Callgrind names each object and function once as "(id) name" and by "(id)" after that.
    tables, obj = {"ob": {}, "fn": {}}, None
    def name_of(kind, value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            tables[kind][m.group(1)] = m.group(2)
        return tables[kind].get(m.group(1))
    for line in open(dump, errors="replace"):
        key, _, value = line.rstrip("\n").partition("=")
        if key in ("ob", "cob"):
            found = name_of("ob", value)
            if key == "ob":
                obj = found
        elif key == "cfn":
            name_of("fn", value)
        elif key == "fn":
            fn = name_of("fn", value)
            # Only the program's own named functions: not libraries, addresses or "(below main)".
            if obj and obj.endswith("/marrowvane") and fn and re.fullmatch(r"[A-Za-z_][\w.$]*", fn):
                seen.add(fn)
# Laid side by side, their order matters little: sorted, a new list differs from the old by what changed.
print("\n".join(sorted(seen)))
EOF
echo "app/start_order.txt: $(wc -l <app/start_order.txt) functions"
