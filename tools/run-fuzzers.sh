#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time:  run-fuzzers.sh BUILD_DIR SECONDS
# Seeds come from fuzz/corpus/<target>/ when it exists; new inputs go to a scratch folder.
set -euo pipefail
build=$1
seconds=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shopt -s nullglob
targets=("$build"/bin/vesk_fuzz_*)
for target in "${targets[@]}"; do
  name=$(basename "$target")
  scratch=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$scratch" "${seeds[@]}" 2>&1 | tail -n 12
  rm -rf "$scratch"
done
echo "${#targets[@]} fuzz targets ran clean"
