#!/usr/bin/env bash
# Installs the build into a fresh prefix, as scripts/install.sh does, and runs the README's
# command-line examples there with only the installed bin/ ahead of the system's on PATH (what a
# user who followed the README gets), in an empty folder. The examples must localize what they
# simulate: the evaluation's Jaccard index is at least 0.9.
#   readme_commands.sh BUILD_DIR README
set -euo pipefail
build=$1 readme=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" > /dev/null
# The first sh block after the heading of the command-line tool.
commands=$(awk '/^## The command-line tool/ {found = 1}
                found && /^```sh/ {inside = 1; next}
                inside && /^```/ {exit}
                inside {print}' "$readme")
if [[ -z $commands ]]; then
  echo "$readme: no sh block under '## The command-line tool'"
  exit 1
fi
grep -q "^pinpoint " <<< "$commands" || { echo "the README's examples do not call pinpoint"; exit 1; }
mkdir "$tmp/work" && cd "$tmp/work"
output=$(env -i HOME="$tmp" PATH="$tmp/prefix/bin:/usr/bin:/bin" bash -euo pipefail -c "$commands" 2>&1) || {
  echo "$output"
  echo "the README's commands failed"
  exit 1
}
echo "$output"
jaccard=$(awk '$1 == "jaccard" {print $2}' <<< "$output")
if [[ -z $jaccard ]] || ! awk -v j="$jaccard" 'BEGIN {exit !(j >= 0.9)}'; then
  echo "the README's example localizes with jaccard '${jaccard}', below 0.9"
  exit 1
fi
