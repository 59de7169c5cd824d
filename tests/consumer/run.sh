#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds and runs the consumer
# against it with find_package and with pkg-config, then from the source tree
# with add_subdirectory.
#   run.sh BUILD_DIR native|windows
# The Windows consumer runs under Wine through cmake/wine-run.sh.
set -euo pipefail
build=$(cd "$1" && pwd)
target=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
export VESK_CONSUMER_PREFIX=$prefix
version=$(sed -n 's/^#define VESK_NATIVE_VERSION_STRING "\(.*\)"$/\1/p' "$root/native/include/vesk_native.h")

configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DVESK_SOURCE_DIR="$root")
if [ "$target" = windows ]; then
  configure+=(-DCMAKE_TOOLCHAIN_FILE="$here/mingw-consumer.cmake" -DPython3_EXECUTABLE=/usr/bin/python3)
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
else
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
fi

status=0
for mode in find_package pkg-config subdirectory; do
  out=$work/$mode
  cmake -S "$here" -B "$out" "${configure[@]}" -DVESK_CONSUMER_MODE="$mode" >"$out.log" 2>&1 \
    && cmake --build "$out" >>"$out.log" 2>&1 || { cat "$out.log"; echo "consumer ($mode): build failed"; status=1; continue; }
  program=$(find "$out" -name 'vesk_consumer' -o -name 'vesk_consumer.exe' | head -n1)
  if [ "$target" = windows ]; then
    # The DLL: from the prefix, or beside the program when built along.
    printed=$(WINEPATH="Z:${prefix//\//\\}\\bin" "$root/cmake/wine-run.sh" "$program" | tr -d '\r') || true
  else
    printed=$("$program") || true
  fi
  if [ "$printed" = "vesk_native $version ($version): ok" ]; then
    echo "consumer ($target, $mode): $printed"
  else
    echo "consumer ($target, $mode) printed: $printed"
    status=1
  fi
done
exit $status
