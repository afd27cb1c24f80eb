# What the smoke test scripts share; sourced, not run.

failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
note() { echo "-- $*" >&2; }

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s; false when it never succeeds.
wait_for() {
  local limit=$(( $1 * 5 )); shift
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

alive() { kill -0 "$1" 2>/dev/null; }
dead() { ! kill -0 "$1" 2>/dev/null; }

# screenshot FILE WINDOW MIN: a screenshot of the X window WINDOW with at least MIN colours
# (an empty or unpainted window has one or two).
screenshot() {
  local colours
  import -window "$2" "$1" 2>/dev/null || return 1
  colours=$(identify -format %k "$1" 2>/dev/null || echo 0)
  (( colours >= $3 ))
}

# use_wine_prefix DIR: points wine at a prefix of the test's own in DIR (made by its first
# program): 64-bit, quiet, and without the .NET and HTML engines wine would offer to install.
use_wine_prefix() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

# wine_prefix_with_edge FAKE_EDGE: makes the wine prefix $WINEPREFIX and registers FAKE_EDGE
# under Edge's App Paths key, so that the program finds it as it finds Edge; wine never hands
# an address to this machine's browser.
wine_prefix_with_edge() {
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1
  wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /ve \
    /d "$(winepath -w "$1")" /f >/dev/null 2>&1 || fail "could not register the stand-in Edge"
  wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d false /f >/dev/null 2>&1
}
