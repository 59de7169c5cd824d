# Sourced by the test drivers: a throwaway Wine prefix for this run, prepared once
# before the tests, with every Wine process of it ended when the run ends.
vesk_wine_session_start() {
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vesk-wine.XXXXXX")
  export VESK_WINESERVER_PERSIST=
  trap vesk_wine_session_end EXIT
  "$VESK_ROOT/cmake/wine-run.sh" --prepare
  export VESK_WINE_PREPARED=$WINEPREFIX
}

vesk_wine_session_end() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$WINEPREFIX wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
}
