#!/usr/bin/env bash
# Builds and runs every test suite of both targets:
#   native (optimised), native with AddressSanitizer and UndefinedBehaviorSanitizer,
#   native with ThreadSanitizer (the threaded tests), the fuzz targets for a bounded
#   time, the Windows build under Wine (and, on a virtual screen, the launcher's
#   failure box), and the Python tests.
set -euo pipefail
VESK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$VESK_ROOT"
source tools/setup.sh
source tools/wine-session.sh
vesk_install_dependencies

step() { printf '\n==== %s\n' "$*"; }

step "native"
cmake --workflow --preset native

step "native: consumers of the installed library (find_package, pkg-config, add_subdirectory)"
bash tests/consumer/run.sh build/native native

step "native with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --workflow --preset native-asan

step "native with ThreadSanitizer"
cmake --workflow --preset native-tsan

step "fuzz targets"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bash tools/run-fuzzers.sh build/fuzz "${VESK_FUZZ_SECONDS:-60}"

step "windows under Wine"
vesk_wine_session_start
cmake --workflow --preset windows

step "windows: consumers of the installed DLL under Wine, and the win_amd64 wheel"
bash tests/consumer/run.sh build/windows windows
cmake --build --preset windows --target wheel
/usr/bin/python3 - build/windows/wheels <<'CHECK'
import sys, zipfile
from pathlib import Path
wheel, = Path(sys.argv[1]).glob("vesk_native-*-py3-none-win_amd64.whl")
names = zipfile.ZipFile(wheel).namelist()
modules = {f"vesk_native/{p.name}" for p in Path("python/vesk_native").glob("*.py")}
assert "vesk_native/vesk_native.dll" in names and modules <= set(names), sorted(modules - set(names))
print(f"{wheel.name}: {len(names)} files, vesk_native.dll and all {len(modules)} modules inside")
CHECK

step "launcher failure box under Xvfb"
bash tests/launcher/message_box_screenshot.sh build/windows

# run_pytest WHAT PYTHON FOLDER [ENV=VALUE...]: one pytest suite. -rs lists every
# skipped test with its reason. Exit code 5 means that pytest collected no test
# at all: with test files present the tests did not run, which must fail the
# run rather than pass it unnoticed.
run_pytest() {
  local what=$1 python=$2 folder=$3 status=0
  shift 3
  step "$what"
  env VESK_BUILD_DIR="$VESK_ROOT/build/native" "$@" "$python" -m pytest -q -rs -p no:cacheprovider "$folder" \
    || status=$?
  if [ "$status" -eq 5 ]; then
    echo "pytest collected no test from $folder"
  fi
  [ "$status" -eq 0 ] || exit "$status"
}

run_pytest "python: the binding" /usr/bin/python3 tests/python

step "python: mypy --strict over the binding, as it runs here and as it runs on Windows"
(cd python && /usr/bin/python3 -m mypy --strict vesk_native \
   && /usr/bin/python3 -m mypy --strict --platform win32 vesk_native)

step "python: the linux wheel installed into a fresh venv"
cmake --build --preset native --target wheel
venv=build/native/wheel-venv
rm -rf "$venv"
# The system's site-packages give pytest; vesk_native comes only from the wheel.
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-index --no-deps build/native/wheels/vesk_native-*-linux_*.whl
(cd "$venv" && run_pytest "python: the tests against the installed wheel" bin/python "$VESK_ROOT/tests/python" \
   VESK_TEST_INSTALLED=1)

# The program's tests need no binding, so they run once, over build/native/bin/vesk.
run_pytest "vesk: the tool's own tests (pytest, on the native build)" /usr/bin/python3 tests/vesk

step "every suite passed"
