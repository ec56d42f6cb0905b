#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
# Idempotent: packages already present are left alone, so it is cheap to run before each build.
#   scripts/setup-deps.sh           what building, testing and the demo need
#   scripts/setup-deps.sh --clang   also clang, its runtimes and clang-format (fuzzers, the
#                                   ThreadSanitizer and lock-annotation build, CI's format check)
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libyara-dev yara
  libre2-dev libpugixml-dev nlohmann-json3-dev libfmt-dev libyaml-cpp-dev
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev openssl
  libc-ares-dev libzip-dev zlib1g-dev libpng-dev libstb-dev
  libevtx-dev libbfio-dev libevtx-utils
  libsystemd-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  osslsigncode python3
  # Real signed and versioned PE files for the signature and version-resource tests: the Debian
  # Secure Boot CA, and runtime DLLs that carry version resources.
  shim-unsigned mingw-w64-x86-64-dev
  # The status panel's browser test: Node drives Debian's Chromium.
  nodejs chromium fonts-dejavu-core
  nftables
  # The tray's desktop shell (GTK 3, StatusNotifier indicator, notifications) and its desktop test:
  # a private X server, an X tray host, a notification server and session bus, input and
  # screenshots.
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev
  xvfb trayer dunst dbus-daemon xdotool imagemagick
)
if [ "${1:-}" = "--clang" ]; then
  packages+=(clang libclang-rt-14-dev clang-format)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "setup-deps: installing ${missing[*]} (a few minutes on a fresh machine)" >&2
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
