#!/usr/bin/env bash
# Builds both deliverables (the Linux library and the Windows DLL and launcher)
# and runs the library's whole road with `vesk roundtrip`.
set -euo pipefail
VESK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$VESK_ROOT"
source tools/setup.sh
vesk_install_dependencies

cmake --preset native >/dev/null
cmake --build --preset native
cmake --preset windows >/dev/null
cmake --build --preset windows

# vesk roundtrip over the given folders, by default the PE images that Wine and
# MinGW-w64 install (real executables, with repeats among them), into a folder
# that is removed afterwards. It prints its summary and exits 0 only when every
# file came back identical. DEST is made by the run inside a private folder:
# vesk refuses an existing DEST in a folder that others can write, such as /tmp.
[ $# -gt 0 ] || set -- /usr/lib/x86_64-linux-gnu/wine/x86_64-windows \
  /usr/x86_64-w64-mingw32/lib /usr/lib/gcc/x86_64-w64-mingw32
folder=$(mktemp -d "${TMPDIR:-/tmp}/vesk-main-job.XXXXXX")
trap 'rm -rf "$folder"' EXIT
"$VESK_ROOT/build/native/bin/vesk" roundtrip "$@" "$folder/copy"
