#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest:  wine-run.sh PROGRAM [ARGS...]
#        or prepares a prefix for a run of tests: wine-run.sh --prepare
#
# Wine's helper processes (wineserver, services.exe, plugplay.exe, ...) inherit the
# stdout/stderr of the first Wine program of a prefix and keep them open, which makes
# CTest wait for pipes that never close.  So, under a lock, the prefix is created and
# its server and services are started with all their output sent to /dev/null; test
# programs then find them running.  A test driver that has prepared the prefix sets
# VESK_WINE_PREPARED to it, and each program then starts at once.
set -u

: "${WINEPREFIX:=$HOME/.cache/vesk-wineprefix}"
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all,err+module}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
[ -n "${VESK_WINE_KEEP_DISPLAY:-}" ] || unset DISPLAY

prepare() {
  mkdir -p "$WINEPREFIX"
  {
    flock 9
    if [ ! -f "$WINEPREFIX/.vesk-ready" ]; then
      wineboot -i </dev/null >/dev/null 2>&1 9>&-
      # A crash must end the program, not wait on a dialog nobody will close.
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        </dev/null >/dev/null 2>&1 9>&-
      wineserver -w </dev/null >/dev/null 2>&1 9>&-
      touch "$WINEPREFIX/.vesk-ready"
    fi
    # A server that outlives single programs, and the prefix's services, all
    # detached from our pipes. A second server for a prefix exits at once.
    setsid wineserver -p"${VESK_WINESERVER_PERSIST:-60}" </dev/null >/dev/null 2>&1 9>&- &
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  } 9>"$WINEPREFIX/.vesk-lock"
}

if [ "${1:-}" = "--prepare" ]; then
  prepare
  exit 0
fi
[ "${VESK_WINE_PREPARED:-}" = "$WINEPREFIX" ] || prepare
exec wine "$@"
