#!/usr/bin/env bash
# Installs what pinpoint needs to build and test, on Debian/Ubuntu. Sourced by the other scripts.
# Packages already present are left alone; apt-get runs only as root (or through sudo) and only when
# something is missing.
set -euo pipefail

pinpoint_apt_packages=(cmake g++ make binutils python3 python3-pip python3-venv
                       libtbb-dev libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev
                       pkg-config libtiff-dev libhdf5-dev libyaml-cpp-dev libpng-dev libcli11-dev
                       libmuparser-dev libhwy-dev)

pinpoint_install_deps() {
  local missing=()
  for pkg in "${pinpoint_apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# The Python interpreter the scripts use: python3 on PATH.
pinpoint_python() { command -v python3; }

pinpoint_install_python_deps() {
  "$(pinpoint_python)" -m pip install -q --disable-pip-version-check "$@"
}

# cmake --build with its arguments, showing how far it is (a percentage every tenth) instead of
# every compile line; the whole log only when the build fails.
pinpoint_build_with_progress() {
  local log status=0
  log=$(mktemp)
  cmake --build "$@" > "$log" 2>&1 &
  local build=$!
  local last=-10 percent
  while kill -0 "$build" 2> /dev/null; do
    percent=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -n 1 | tr -dc '0-9' || true)
    if [[ -n $percent ]] && ((percent >= last + 10)); then
      printf '  %d%%' "$percent"
      last=$percent
    fi
    sleep 1
  done
  wait "$build" || status=$?
  echo
  ((status == 0)) || cat "$log"
  rm -f "$log"
  return "$status"
}
