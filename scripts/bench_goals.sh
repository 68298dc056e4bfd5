#!/usr/bin/env bash
# The speed goals, each as a ratio to its yardstick measured in the same run of the same program.
# Every transport benchmark runs at both packet sizes: on the machine's loopback (16,000-byte
# packets) and in a network namespace of its own whose loopback MTU is 1,500, as on Ethernet and
# Wi-Fi. The two-computer benchmarks and transport_link cross a veth pair, which carries 1,500-byte
# packets already.
# Each runs RUNS times (3 by default); a row shows the ratio's min / median, how many runs met the
# goal, and the medians of the two figures it is made of.
# Usage: scripts/bench_goals.sh BUILD_DIR [RUNS]  (bench.sh runs it after building);
# MARROWVANE_GOALS_ONLY=REGEX keeps the programs whose names match (e.g. "^two_computers").
set -euo pipefail
build=${1:?usage: bench_goals.sh BUILD_DIR [RUNS]}
runs=${2:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# goal | program | packet sizes | kind | target | benchmark | field | yardstick | field
#   kind "rate": goal / yardstick, at least the target; "time": yardstick's time / the goal's,
#   at least the target; "less": goal / yardstick, at most the target; "ms": the goal's own
#   figure in milliseconds (or the unit its name gives), at most the target; a yardstick named
#   for it is not divided by, only run beside it (the bare stages the pipeline compares itself with).
goals=(
  "bulk stream vs TLS 1.3 over TCP|transport|loopback 1500|rate|0.9|BM_QuicBulkStream|bytes_per_second|BM_TlsTcpBulkStream|bytes_per_second"
  "bulk CPU per byte vs TLS over TCP|transport|loopback 1500|less|1.3|BM_QuicBulkStream|cpu_ns_per_byte|BM_TlsTcpBulkStream|cpu_ns_per_byte"
  "bulk stream over a veth pair vs TLS over TCP over it|transport_link|link|rate|0.9|BM_QuicBulkStreamOverVeth|bytes_per_second|BM_TlsTcpBulkStreamOverVeth|bytes_per_second"
  "bulk CPU per byte over a veth pair vs TLS over TCP|transport_link|link|less|1.3|BM_QuicBulkStreamOverVeth|cpu_ns_per_byte|BM_TlsTcpBulkStreamOverVeth|cpu_ns_per_byte"
  "datagram round trip vs bare UDP|transport|loopback 1500|less|2.5|BM_QuicDatagramRoundTrip|median_us|BM_UdpPingPong|median_us"
  "datagram round trip, endpoint thread, vs bare UDP|transport|loopback 1500|less|2.5|BM_QuicDatagramRoundTripTakenOnTheEndpointThread|median_us|BM_UdpPingPong|median_us"
  "handshake back-to-back (ms)|transport|loopback 1500|ms|2|BM_QuicHandshake|real_time||"
  "handshake after a pause (ms)|transport|loopback 1500|ms|2|BM_QuicHandshakeAfterAPause|real_time||"
  "framed messages vs raw writes|net_streams|loopback 1500|time|0.8|BM_FramedSmallMessages|real_time|BM_RawWriteAllSameBytes|real_time"
  "tunnel vs plain TCP copy|net_streams|loopback 1500|rate|0.5|BM_TunnelRelayToTcp|bytes_per_second|BM_PlainTcpLoopbackCopy|bytes_per_second"
  "proxy tunnel vs plain TCP|net_proxy|loopback 1500|rate|0.5|BM_ProxyTunnelToTcp|bytes_per_second|BM_DirectTcpToSink|bytes_per_second"
  "relayed bulk vs direct|relay_connection|loopback 1500|rate|0.25|BM_ConnectionStream256MiB/1|bytes_per_second|BM_ConnectionStream256MiB/0|bytes_per_second"
  "relayed datagram p99 vs direct p99|relay_connection|loopback 1500|less|5|BM_ConnectionDatagramRoundTrip/1|p99_us|BM_ConnectionDatagramRoundTrip/0|p99_us"
  "quiet peer's p99 beside a flooder vs idle|net_sessions|loopback 1500|less|2|BM_RoundTripBesideLargeMessages|p99_ms|BM_RoundTripBesideIdlePeer|p99_ms"
  "pointer after a pause vs minimal program|two_computers|link|less|1.3|BM_MoveOnAlphaSeenOnBravoAfterAPause|median_ms|BM_MinimalCaptureDatagramXTestAfterAPause|median_ms"
  "file between two processes vs QUIC bulk|two_computers_files|link|rate|0.8|BM_FileAlphaToBravo|bytes_per_second|BM_QuicBulkStreamOverTheLink|bytes_per_second"
  "port forward between two processes vs plain TCP over the link|two_computers_forward|link|rate|0.5|BM_ForwardAlphaToBravo|bytes_per_second|BM_PlainTcpAlphaToBravo|bytes_per_second"
  "port forward back from Bravo vs plain TCP over the link|two_computers_forward|link|rate|0.5|BM_ForwardBravoToAlpha|bytes_per_second|BM_PlainTcpBravoToAlpha|bytes_per_second"
  "headless start in a warm folder (ms)|startup|-|ms|50|BM_HeadlessReadyAndIdleBesideABareProgram|warm_ready_median_ms||"
  "idle resident memory (MiB)|startup|-|ms|16|BM_HeadlessReadyAndIdleBesideABareProgram|idle_rss_mib||"
  "computers page, 20 rows, vs an empty frame (x)|ui_frames|-|ms|15|BM_HeadlessComputersPageToEmpty|ratio_median||"
  "screen capture + conversion + encoding vs bare (x)|screen_sharing|-|ms|1.2|BM_Pipeline|capture_encode_to_bare|BM_BareStages|send_ms"
  "screen decoding vs bare (x)|screen_sharing|-|ms|1.3|BM_Pipeline|decode_to_bare|BM_BareStages|decode_ms"
  "allocations per move while driving, real ids|engine|-|ms|0|BM_MoveWhileDrivingRealIds|allocs_per_move||"
)

# Runs program $1 with benchmark filter $2 at packet size $3, its JSON into $4; a run that hangs
# is stopped after ten minutes and shows as missing. Each run has a session of its own, whose
# processes are ended with it: a two-computer benchmark's copies of the program and X servers
# would otherwise outlive a run stopped at its limit (they may not end on the time-out's SIGTERM,
# and timeout sends its SIGKILL only while the benchmark itself still runs).
run_program() {
  local prog=$build/bench/bench_$1 size=$3 json=$4
  local args=("--benchmark_filter=$2" "--benchmark_out=$json" --benchmark_out_format=json)
  local command=(timeout -k 10 600 "$prog" "${args[@]}")
  [ "$size" != 1500 ] || command=(timeout -k 10 600 unshare -n bash -c 'ip link set lo mtu 1500 up && exec "$@"' _ "$prog" "${args[@]}")
  local rc=0 session
  # Without job control the background job leads no process group, so setsid makes the session
  # in this very process: its pid names the session's process group.
  setsid "${command[@]}" >"$json.log" 2>&1 &
  session=$!
  wait "$session" || rc=$?
  kill -KILL -- "-$session" 2>/dev/null || true
  if [ $rc -ne 0 ] || [ ! -s "$json" ]; then
    echo "bench_$1 at $size failed (exit $rc); its last lines:" >&2
    tail -5 "$json.log" >&2
  fi
}

# Field $3 of benchmark $2 (its name up to the first "/" of the options) in JSON file $1.
field() {
  [ -s "$1" ] || return 0
  # A run stopped part-way leaves a JSON file cut short: it counts as missing.
  jq -r --arg b "$2" --arg f "$3" \
    '[.benchmarks[] | select((.name == $b or (.name | startswith($b + "/"))) and (.error_occurred | not)) | .[$f]
      | select(. != null)][0] // empty' "$1" 2>/dev/null || true
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]}'; }

if [ "$(id -u)" != 0 ]; then
  echo "(the 1,500-byte rows and the two-computer rows need root: network namespaces)" >&2
fi

# Every program once per packet size and run, with only the benchmarks the goals name.
declare -A filters sizes
only=${MARROWVANE_GOALS_ONLY:-}
kept=()
for g in "${goals[@]}"; do
  IFS='|' read -r _ prog _ <<<"$g"
  [[ -z $only || $prog =~ $only ]] && kept+=("$g")
done
goals=("${kept[@]}")
for g in "${goals[@]}"; do
  IFS='|' read -r _ prog sz _ _ bench _ yard _ <<<"$g"
  filters[$prog]+="${filters[$prog]:+|}$bench${yard:+|$yard}"
  sizes[$prog]=$sz
done
for prog in "${!filters[@]}"; do
  for sz in ${sizes[$prog]}; do
    for r in $(seq 1 "$runs"); do
      echo "-- bench_$prog at $sz, run $r of $runs" >&2
      run_program "$prog" "^(${filters[$prog]})(/|\$)" "$sz" "$out/$prog.$sz.$r.json"
    done
  done
done

printf '\n%-64s %-9s %-7s %-17s %-6s %-14s %s\n' "goal" "packets" "target" "ratio min/median" "met" "goal (median)" "yardstick (median)"
for g in "${goals[@]}"; do
  IFS='|' read -r name prog sz kind target bench bf yard yf <<<"$g"
  for s in $sz; do
    ratios=() gv=() yv=() met=0
    for r in $(seq 1 "$runs"); do
      j=$out/$prog.$s.$r.json
      a=$(field "$j" "$bench" "$bf")
      b=""
      [ -z "$yard" ] || b=$(field "$j" "$yard" "$yf")
      [ -n "$a" ] || continue
      gv+=("$a")
      if [ "$kind" = ms ]; then
        x=$a
      else
        [ -n "$b" ] || continue
        yv+=("$b")
        x=$(awk -v a="$a" -v b="$b" -v k="$kind" 'BEGIN {print (k == "time") ? b / a : a / b}')
      fi
      ratios+=("$x")
      if awk -v x="$x" -v t="$target" -v k="$kind" 'BEGIN {exit !((k == "rate" || k == "time") ? x >= t : x <= t)}'; then
        met=$((met + 1))
      fi
    done
    label=$s
    [ "$s" = 1500 ] && label="1,500"
    cmp="≥"
    [ "$kind" = less ] || [ "$kind" = ms ] && cmp="≤"
    if [ ${#ratios[@]} -eq 0 ]; then
      printf '%-64s %-9s %-7s %s\n' "$name" "$label" "$cmp$target" "n/a (the benchmark did not run; see above)"
      continue
    fi
    lo=$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)
    mid=$(printf '%s\n' "${ratios[@]}" | median)
    gm=$(printf '%s\n' "${gv[@]}" | median)
    ym=$( [ ${#yv[@]} -eq 0 ] && echo "-" || printf '%s\n' "${yv[@]}" | median)
    printf '%-64s %-9s %-7s %-17s %-6s %-14s %s\n' "$name" "$label" "$cmp$target" \
      "$(printf '%.2f / %.2f' "$lo" "$mid")" "$met/${#ratios[@]}" "$(printf '%.4g' "$gm")" \
      "$( [ "$ym" = - ] && echo - || printf '%.4g' "$ym")"
  done
done
