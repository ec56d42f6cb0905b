#!/usr/bin/env bash
# Sets up, builds and runs the agent in the foreground against the project's own gateway, both on
# this machine, in a demo installation directory with the embedded defaults. Everything that would
# leave the machine points at loopback or is switched off. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
# Only the two programs the demo runs; tests and benchmarks are left for scripts/test.sh.
build_dir=${BUILD_DIR:-build}
if [ ! -f "$build_dir/cmd/corvane/corvane" ] || [ ! -f "$build_dir/cmd/corvane-gateway/corvane-gateway" ]; then
  echo "demo: building corvane and corvane-gateway; the first build takes about 15 minutes on two cores (later ones seconds)" >&2
fi
scripts/build.sh corvane corvane-gateway

build_dir=$(cd "$build_dir" && pwd)
demo=${DEMO_DIR:-$build_dir/demo}
install_dir="$demo/Corvane"
port=${DEMO_GATEWAY_PORT:-50551}
mkdir -p "$install_dir/config" "$install_dir/eventlog" "$install_dir/rules" "$demo/gateway"
# The shipped rules (EICAR and the test markers), unless the demo already has its own.
cp -n assets/rules/*.yar "$install_dir/rules/"

if [ ! -f "$install_dir/config/agent.json" ]; then
  cat > "$install_dir/config/agent.json" <<JSON
{
    "send_interval_seconds": 5,
    "gateway_fallback": [{"host": "127.0.0.1", "port": $port, "priority": 10, "weight": 100}],
    "tls_ca_cert": "insecure",
    "public_ip_enabled": false,
    "rules_update_enabled": false,
    "self_update_enabled": false
}
JSON
fi

gateway="$build_dir/cmd/corvane-gateway/corvane-gateway"
agent="$build_dir/cmd/corvane/corvane"
db="$demo/gateway/gateway.db"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  echo "demo: stopped; the gateway's rows stay in $db (corvane-gateway dump --db $db)" >&2
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "demo: gateway on 127.0.0.1:$port, database $db" >&2
"$gateway" serve --listen "127.0.0.1:$port" --db "$db" 2> >(sed -u 's/^/[gateway] /' >&2) >/dev/null &
pids+=($!)

echo "demo: agent installed in $install_dir (main log in $install_dir/logs)" >&2
echo "demo: drop exported events (.evtx or event XML) into $install_dir/eventlog to see them flow" >&2
echo "demo: a Sysmon process creation of a file holding the EICAR string is scanned and reported" >&2
ProgramFiles="$demo" "$agent" debug 2> >(sed -u 's/^/[agent] /' >&2) &
pids+=($!)

# Show the records as they arrive at the gateway (rows of earlier runs stay quiet).
shown=$("$gateway" dump --db "$db" 2>/dev/null | grep -c . || true)
while kill -0 "${pids[1]}" 2>/dev/null; do
  sleep 5
  rows=$("$gateway" dump --db "$db" 2>/dev/null || true)
  count=$(printf '%s' "$rows" | grep -c . || true)
  if [ "$count" -gt "$shown" ]; then
    printf '%s\n' "$rows" | tail -n +"$((shown + 1))" |
      sed -u -E 's/.*"event_type":"([^"]*)".*"message":"([^"]{0,100}).*/[received] \1: \2/' >&2
    shown=$count
  fi
done
