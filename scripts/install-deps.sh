#!/usr/bin/env bash
# Installs the Debian and PyPI packages the build, the tests and the benchmarks need.
# Idempotent and quick when everything is present; meant to run as root on a fresh machine.
set -euo pipefail

DEBS=(
  build-essential cmake ninja-build pkg-config
  liblz4-dev zlib1g-dev libroaring-dev nlohmann-json3-dev libicu-dev libssl-dev
  libcurl4-openssl-dev libonig-dev libeigen3-dev libopenblas-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
)
PIPS=(pytest lz4 scikit-build-core)

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
need_pip=()
for p in "${PIPS[@]}"; do
  mod=${p//-/_}
  "$PY" -c "import $mod" 2>/dev/null || need_pip+=("$p")
done
if ((${#need_pip[@]})); then
  "$PY" -m pip install -q --disable-pip-version-check "${need_pip[@]}"
fi
