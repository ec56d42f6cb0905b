#!/usr/bin/env bash
# The idle agent's footprint: starts the test gateway and the agent (nothing to read, a 2-second
# cycle, every outside feature off or on loopback) in a temporary installation, lets it settle,
# then reads its resident size, thread count and CPU time from /proc over a measuring window.
# Prints the figures, the threads by name and the largest mappings, so a regression shows where
# it comes from.
#
#   bench/idle_agent.sh [BUILD_DIR] [SETTLE_SECONDS] [MEASURE_SECONDS] [RUNS]
#
# The agent's sweeps see the machine's processes, so on a busy machine (programs run from /tmp,
# deleted executables) it is not idle: it reports them every cycle. IDLE_AGENT_OWN_PIDS=1 runs it
# in a process namespace of its own (unshare, as root), where it sees only itself.
#
# IDLE_AGENT_WRAPPER runs the agent under a tool for a profile instead (its figures then measure
# the tool too), e.g. IDLE_AGENT_WRAPPER="valgrind --tool=massif --massif-out-file=/tmp/m.out".
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$(cd "${1:-build}" && pwd)
settle=${2:-10}
measure=${3:-60}
runs=${4:-1}
agent="$build_dir/cmd/corvane/corvane"
gateway="$build_dir/cmd/corvane-gateway/corvane-gateway"
for bin in "$agent" "$gateway"; do
  [ -x "$bin" ] || { echo "idle_agent: $bin missing (ninja -C $build_dir corvane corvane-gateway)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/corvane-idle.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

ticks=$(getconf CLK_TCK)
page_kb=$(($(getconf PAGESIZE) / 1024))

# utime + stime of a process in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

run_once() {
  local n=$1
  local install="$work/run$n/Corvane" port api panel
  port=$(free_port)
  api=$(free_port)
  panel=$(free_port)
  mkdir -p "$install/config" "$install/eventlog" "$install/rules" "$work/run$n/gateway"
  cp assets/rules/*.yar "$install/rules/" 2>/dev/null || true
  cat >"$install/config/agent.json" <<JSON
{
    "send_interval_seconds": 2,
    "gateway_fallback": [{"host": "127.0.0.1", "port": $port, "priority": 10, "weight": 100}],
    "tls_ca_cert": "insecure",
    "api_port": $api,
    "panel_port": $panel,
    "public_ip_enabled": false,
    "rules_update_enabled": false,
    "self_update_enabled": false,
    "sysmon_deploy": false,
    "fswatch_enabled": false
}
JSON
  "$gateway" serve --listen "127.0.0.1:$port" --db "$work/run$n/gateway/gateway.db" \
    >/dev/null 2>"$work/run$n/gateway.err" &
  local gw=$!
  pids+=("$gw")
  local own_pids=()
  if [ "${IDLE_AGENT_OWN_PIDS:-0}" = 1 ]; then
    own_pids=(unshare --pid --fork --mount-proc)
  fi
  # shellcheck disable=SC2086 # the wrapper is a command line of several words
  ProgramFiles="$work/run$n" "${own_pids[@]}" ${IDLE_AGENT_WRAPPER:-} "$agent" debug \
    >/dev/null 2>"$work/run$n/agent.err" &
  local pid=$!
  pids+=("$pid")
  if [ ${#own_pids[@]} -gt 0 ]; then
    # The agent is unshare's child: it is stopped by its own ID, and unshare ends with it.
    local launcher=$pid
    pid=
    for _ in $(seq 100); do
      pid=$(pgrep -P "$launcher" | head -n 1) && [ -n "$pid" ] && break
      sleep 0.1
    done
    [ -n "$pid" ] || { echo "idle_agent: the agent did not start" >&2; exit 1; }
  fi

  sleep "$settle"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "idle_agent: the agent ended during start-up:" >&2
    cat "$work/run$n/agent.err" >&2
    exit 1
  fi
  local t0 c0 t1 c1
  t0=$(date +%s.%N)
  c0=$(cpu_ticks "$pid")
  sleep "$measure"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "$pid")

  local rss threads cpu
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
  cpu=$(awk -v a="$c0" -v b="$c1" -v s0="$t0" -v s1="$t1" -v hz="$ticks" \
    'BEGIN { printf "%.3f", 100 * (b - a) / hz / (s1 - s0) }')
  echo "run $n: resident_kb=$rss threads=$threads cpu_percent_of_core=$cpu" \
    "(over ${measure}s, cpu ticks $((c1 - c0)) at ${ticks}/s)"
  if [ "$n" -eq 1 ]; then
    echo "  threads by name:"
    for t in /proc/"$pid"/task/*; do cat "$t/comm"; done | sort | uniq -c | sed 's/^/   /'
    echo "  resident by mapping (kB, largest first):"
    awk -v page="$page_kb" '
      /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]"; next }
      /^Rss:/ { rss[name] += $2 }
      END { for (n in rss) if (rss[n] > 0) printf "   %8d %s\n", rss[n], n }
    ' "/proc/$pid/smaps" | sort -rn | head -15
  fi
  kill -TERM "$pid" "$gw" 2>/dev/null || true
  wait "$pid" "$gw" 2>/dev/null || true
  echo "$rss $threads $cpu" >>"$work/figures"
}

for ((i = 1; i <= runs; i++)); do
  run_once "$i"
done
sort -n -k1,1 "$work/figures" | awk '{ r[NR] = $1 } END { printf "median resident_kb=%d\n", r[int((NR + 1) / 2)] }'
sort -n -k3,3 "$work/figures" | awk '{ c[NR] = $3; t[NR] = $2 } END { printf "median cpu_percent_of_core=%s threads=%d\n", c[int((NR + 1) / 2)], t[int((NR + 1) / 2)] }'
