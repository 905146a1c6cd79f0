#!/usr/bin/env bash
# Builds pinpoint (the host preset) and installs the command-line tool, the library and its headers
# under PREFIX (default ~/.local): PREFIX/bin/pinpoint, PREFIX/lib/libpinpoint.so,
# PREFIX/include/pinpoint/. The tool finds the library beside it; nothing else needs setting but
# PATH, and the script says how when PREFIX/bin is not on it yet.
#
#   scripts/install.sh            # into ~/.local
#   scripts/install.sh /opt/pinpoint
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pinpoint_install_deps

prefix=${1:-$HOME/.local}
cmake --preset host -S "$root" > /dev/null
pinpoint_build_with_progress "$root/build/host" -j "${PINPOINT_JOBS:-$(nproc)}" --target pinpoint pinpoint_cli
cmake --install "$root/build/host" --prefix "$prefix" > /dev/null
echo "installed $prefix/bin/pinpoint"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "add it to PATH:  export PATH=\"$prefix/bin:\$PATH\"  (e.g. in ~/.bashrc)" ;;
esac
