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
mkdir -p "$install_dir/config" "$install_dir/eventlog" "$install_dir/rules" "$install_dir/deploy" \
  "$demo/gateway"
# The shipped rules (EICAR and the test markers) and Sysmon configuration, unless the demo
# already has its own.
cp -n assets/rules/*.yar "$install_dir/rules/"
cp -n assets/deploy/sysmon-corvane.xml "$install_dir/deploy/"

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
echo "demo: once the agent runs, Sysmon reports a process started from a file holding the EICAR test string: the agent scans it, reports it and quarantines it" >&2
ready_before=$(cat "$install_dir"/logs/CORVANE_*.log 2>/dev/null | grep -c "cua d'escaneig activa" || true)
ProgramFiles="$demo" "$agent" debug 2> >(sed -u 's/^/[agent] /' >&2) &
pids+=($!)

# The Sysmon event is written once the agent's scan queue runs, with the time of writing, as a
# forwarder would. The file lies outside the demo's program folder, which the quarantine protects
# as it does the real one, and is made anew each run (the last run's copy is in the quarantine).
samples="$build_dir/demo-samples"
sample="$samples/eicar-demo.exe"
(
  for _ in $(seq 120); do
    ready=$(cat "$install_dir"/logs/CORVANE_*.log 2>/dev/null | grep -c "cua d'escaneig activa" || true)
    [ "$ready" -gt "$ready_before" ] && break
    sleep 1
  done
  mkdir -p "$samples"
  printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$sample"
  now=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
  cat >"$install_dir/eventlog/Microsoft-Windows-Sysmon%4Operational.xml" <<XML
<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='Microsoft-Windows-Sysmon' Guid='{5770385f-c22a-43e0-bf4c-06f5698ffbd9}'/><EventID>1</EventID><Version>5</Version><Level>4</Level><Task>1</Task><Opcode>0</Opcode><Keywords>0x8000000000000000</Keywords><TimeCreated SystemTime='$now'/><EventRecordID>$(date +%s)</EventRecordID><Correlation/><Execution ProcessID='3124' ThreadID='4012'/><Channel>Microsoft-Windows-Sysmon/Operational</Channel><Computer>demo-host</Computer><Security UserID='S-1-5-18'/></System><EventData><Data Name='RuleName'>-</Data><Data Name='UtcTime'>${now:0:10} ${now:11:12}</Data><Data Name='ProcessId'>4242</Data><Data Name='Image'>$sample</Data><Data Name='CommandLine'>"$sample"</Data><Data Name='CurrentDirectory'>$samples/</Data><Data Name='User'>DEMO\jdoe</Data><Data Name='IntegrityLevel'>Medium</Data><Data Name='ParentImage'>C:\Windows\explorer.exe</Data></EventData></Event>
XML
) &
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
