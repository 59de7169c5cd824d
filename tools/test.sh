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

step "native with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --workflow --preset native-asan

step "native with ThreadSanitizer"
cmake --workflow --preset native-tsan

if true; then
  step "fuzz targets"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  bash tools/run-fuzzers.sh build/fuzz "${VESK_FUZZ_SECONDS:-60}"
fi

step "windows under Wine"
vesk_wine_session_start
cmake --workflow --preset windows

step "launcher failure box under Xvfb"
bash tests/launcher/message_box_screenshot.sh build/windows

if [ -d tests/python ] && compgen -G "tests/python/test_*.py" >/dev/null; then
  step "python: the binding and the vesk tool"
  # -rs lists every skipped test with its reason. Exit code 5 means that pytest
  # collected no test at all: with test files present the tests did not run,
  # which must fail the run rather than pass it unnoticed.
  python_status=0
  VESK_BUILD_DIR="$VESK_ROOT/build/native" /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/python \
    || python_status=$?
  if [ "$python_status" -eq 5 ]; then
    echo "pytest collected no test from tests/python"
  fi
  [ "$python_status" -eq 0 ] || exit "$python_status"
fi

step "every suite passed"
