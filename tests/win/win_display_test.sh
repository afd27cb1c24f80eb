#!/usr/bin/env bash
# A Windows test program under wine on a virtual display, in a wine prefix of its own:
#   xvfb-run -a -s "-screen 0 640x480x24" win_display_test.sh WINE TEST_EXE [ARGS...]
# Wine's desktop takes the display of the first program of its prefix and keeps it while any
# program of the prefix runs: in the prefix that the other tests share, begun without a
# display, this program's windows could not be made.
set -uo pipefail

wine=$1
shift
work=$(mktemp -d)
source "$(dirname "$0")/../support/smoke.sh"
use_wine_prefix "$work/prefix"
cleanup() {
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$wine" "$@"
