#!/usr/bin/env bash
# The launcher's failure box on a real (virtual) screen:
#   message_box_screenshot.sh BUILD_DIR
# With no interpreter anywhere in the Wine prefix, vesk_launcher.exe must show
# one box captioned "VESK Archiver" and keep running until it is dismissed;
# a key press dismisses it and only then does the launcher exit, with 1.
# A screenshot of the box is saved as BUILD_DIR/artifacts/launcher_failure_box.png.
#
# Run it inside the test driver's Wine session: it uses that WINEPREFIX.
set -euo pipefail

if [ "${1:-}" != "--under-xvfb" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" --under-xvfb "$@"
fi
shift

build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
artifact_dir=$build/artifacts
mkdir -p "$artifact_dir"
artifact=$artifact_dir/launcher_failure_box.png

work=$(mktemp -d)
wine_pid=
cleanup() {
  [ -z "$wine_pid" ] || kill "$wine_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$build/bin/vesk_launcher.exe" "$work/"

fail() {
  echo "message box check: $*" >&2
  exit 1
}

# There is no window manager on the virtual screen: Wine draws the caption itself.
"$root/cmake/wine-run.sh" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f \
  </dev/null >/dev/null 2>&1 || fail "cannot set up Wine's window frames"

# The wrapper otherwise hides the display from Wine.
VESK_WINE_KEEP_DISPLAY=1 "$root/cmake/wine-run.sh" "$work/vesk_launcher.exe" --open "C:\\My Files\\a.vsk" \
  </dev/null >"$work/wine.log" 2>&1 &
wine_pid=$!

window=$(timeout 120 xdotool search --sync --name '^VESK Archiver$' | head -n 1) || fail "no window named VESK Archiver appeared"
[ "$(xdotool search --name '^VESK Archiver$' | wc -l)" = 1 ] || fail "more than one box"
[ "$(xdotool getwindowname "$window")" = "VESK Archiver" ] || fail "the caption is not VESK Archiver"
sleep 1 # let the text be drawn
import -window "$window" "$artifact"
kill -0 "$wine_pid" 2>/dev/null || fail "the launcher ended before its box was dismissed"

xdotool windowfocus --sync "$window" key --clearmodifiers Return
for _ in $(seq 600); do
  kill -0 "$wine_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$wine_pid" 2>/dev/null && fail "the launcher did not end after the key press"
status=0
wait "$wine_pid" || status=$?
wine_pid=
[ "$status" = 1 ] || fail "the launcher ended with $status, not 1"
echo "message box shown, dismissed, exit code 1; screenshot: $artifact"
