#!/usr/bin/env bash
# Set-up, build, tests and demo of korva in one place.
#   ./run.sh demo   install what is missing, build, and run the demo
#   ./run.sh test   install what is missing, build, and run the whole test suite
#   ./run.sh setup  install what is missing and build, nothing else
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${KORVA_BUILD_DIR:-build}
PACKAGES=(build-essential cmake ninja-build pkg-config libopencv-dev libopencv-contrib-dev
          libgtest-dev libgmock-dev libbenchmark-dev)

installMissing() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
}

build() {
  cmake -S . -B "$BUILD_DIR" -G Ninja -DKORVA_WERROR="${KORVA_WERROR:-OFF}"
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

case "${1:-}" in
  setup)
    installMissing "${PACKAGES[@]}"
    build
    ;;
  test)
    installMissing "${PACKAGES[@]}"
    build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
    ;;
  demo)
    installMissing "${PACKAGES[@]}"
    build
    echo "Built $BUILD_DIR/korva. The tracker itself is not implemented yet, so there is no demo to run."
    ;;
  *)
    echo "usage: $0 demo|test|setup" >&2
    exit 2
    ;;
esac
