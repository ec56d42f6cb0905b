#!/usr/bin/env bash
# Sets up, builds and runs the agent in the foreground on a demo installation directory with the
# embedded defaults, everything pointed at this machine. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh
scripts/build.sh

build_dir=$(cd "${BUILD_DIR:-build}" && pwd)
demo=${DEMO_DIR:-$build_dir/demo}
install_dir="$demo/Corvane"
mkdir -p "$install_dir/config"

# Outside services stay off or on loopback: nothing here leaves the machine.
if [ ! -f "$install_dir/config/agent.json" ]; then
  cat > "$install_dir/config/agent.json" <<'JSON'
{
    "send_interval_seconds": 5,
    "gateway_fallback": [{"host": "127.0.0.1", "port": 50551, "priority": 10, "weight": 100}],
    "tls_ca_cert": "insecure",
    "public_ip_enabled": false,
    "rules_update_enabled": false,
    "self_update_enabled": false
}
JSON
fi

echo "demo: installation directory $install_dir" >&2
echo "demo: main log in $install_dir/logs; press Ctrl+C to stop" >&2
export ProgramFiles="$demo"
exec "$build_dir/cmd/corvane/corvane" debug
