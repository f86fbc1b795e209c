#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Lumora needs.
# Does nothing when all of them are already present, so it is cheap to call before each build.
set -euo pipefail

packages=(
  # toolchain and build
  g++ cmake ninja-build make pkg-config clang-format git lld-16
  # libraries
  libboost1.81-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev ca-certificates nlohmann-json3-dev libfmt-dev
  libsqlite3-dev zlib1g-dev libnghttp2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 openssl gzip curl
  nodejs npm chromium fonts-wqy-microhei wrk procps
  # fuzz targets: clang with the libFuzzer runtime
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# nodejs from another source may ship npm itself.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]}"
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
