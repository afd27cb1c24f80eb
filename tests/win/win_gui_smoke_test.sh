#!/usr/bin/env bash
# The Windows program under wine on a virtual display, in a wine prefix of its own:
#   xvfb-run -a -s "-screen 0 1280x1024x24" win_gui_smoke_test.sh QUILLON_EXE FAKE_EDGE_EXE ARTIFACTS
# A stand-in for Edge is registered under App Paths, so the window the program shows is a real
# window of another process, as Edge's is. Checked: the tray icon appears, its menu opens and
# hides and shows that window, a left click on the icon shows it, a second launch hands over to
# the running program and ends with 0, "Check for Updates" shows a message box, "Quit" ends
# the program with 0 and closes the window; with a release delay, the hidden window's Edge ends
# and a show starts it on the page again. Screenshots stay in ARTIFACTS.
set -uo pipefail

quillon=$1
fake_edge=$2
artifacts=$3
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png

work=$(mktemp -d)
source "$(dirname "$0")/../support/smoke.sh"
use_wine_prefix "$work/prefix"
# The update check must not leave the machine: every request goes to a closed loopback port.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
cleanup() {
  kill $(jobs -p) 2>/dev/null
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
shown() { [[ -n $(visible "$1") ]]; }
hidden() { [[ -z $(visible "$1") ]]; }

# The open popup menu: wine draws it as an unnamed override-redirect window.
popup_menu() {
  local w
  for w in $(xdotool search --onlyvisible --class '.' 2>/dev/null); do
    if [[ -z $(xdotool getwindowname "$w" 2>/dev/null) ]]; then
      eval "$(xdotool getwindowgeometry --shell "$w")"
      if ((WIDTH > 50 && HEIGHT > 50)); then echo "$w"; return 0; fi
    fi
  done
  return 1
}
menu_open() { popup_menu >/dev/null; }
menu_closed() { ! popup_menu >/dev/null; }

# shot NAME WINDOW MIN: a screenshot of WINDOW with at least MIN colours.
shot() { screenshot "$artifacts/$1.png" "$2" "$3"; }

# Wine shows notification icons in a small window of its own when the display has no tray; our
# icon is the first one in it.
tray='^Wine System Tray$'
click_icon() {
  local win
  win=$(visible "$tray")
  [[ -n $win ]] || { fail "no tray window to click"; return 1; }
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + 10)) $((Y + 10)) click "$1"
}
# tray_choose KEYS...: opens the icon's menu and picks an entry with the keyboard.
tray_choose() {
  click_icon 3 || return 1
  wait_for 10 menu_open || { fail "the tray menu did not open for: $*"; return 1; }
  xdotool key "$@" Return
  wait_for 10 menu_closed || fail "the tray menu stayed open after: $*"
}
# The menu: Show, Hide, Always on Top, Start Minimised, Refresh data, Quiet Mode, Check for
# Updates, Version (disabled), Quit.
choose_hide() { tray_choose Down Down; }
choose_check_updates() { tray_choose $(printf 'Down %.0s' {1..7}); }
choose_quit() { tray_choose Up; }

# --- a prefix of its own, with the stand-in Edge ------------------------------------------
wine_prefix_with_edge "$fake_edge"

# --- the command line: lines end in a line feed alone, as scripts reading them expect --------
verbs=$work/verbs
mkdir -p "$verbs"
wverbs=$(winepath -w "$verbs")
wine "$quillon" --data-dir "$wverbs" demo seed >"$work/verbs.out" 2>&1 || fail "demo seed failed"
wine "$quillon" --data-dir "$wverbs" dashboard --range 7 >>"$work/verbs.out" 2>&1 ||
  fail "dashboard failed: $(tail -n 3 "$work/verbs.out")"
(($(wc -l <"$work/verbs.out") > 10)) || fail "the verbs printed too little: $(head -c 300 "$work/verbs.out")"
if grep -q $'\r' "$work/verbs.out"; then fail "the command line ends its lines with CR LF"; fi

# A user past the welcome card, with a fresh fetch: nothing covers the page or starts gh.
data=$work/data
mkdir -p "$data"
printf '{"onboardingComplete": true, "autoStarHistory": false, "lastFetchAt": %s}' \
  "$(($(date +%s) * 1000))" >"$data/quillon-settings.json"
wdata=$(winepath -w "$data")
edge='^fake-edge'

# --- start: tray icon, and the window shown through Edge's app mode ------------------------
wine "$quillon" --data-dir "$wdata" >"$work/first.log" 2>&1 &
first=$!
wait_for 60 shown "$tray" || fail "no tray icon appeared"
if shown "$tray"; then
  wait_for 10 shot tray "$(visible "$tray")" 4 || fail "the tray shows no icon"
fi
wait_for 60 shown "$edge" || fail "the window was not shown at start"
title=$(xdotool getwindowname "$(visible "$edge")" 2>/dev/null)
[[ $title == "fake-edge 200" ]] || fail "Edge could not load the page: \"$title\""
args_file=$(find "$WINEPREFIX/drive_c/users" -name fake-edge-args.txt 2>/dev/null | head -1)
grep -q '^--app=http://127\.0\.0\.1:[0-9]*/' "$args_file" 2>/dev/null &&
  grep -q '^--user-data-dir=.*EdgeProfile' "$args_file" ||
  fail "Edge's arguments: $(cat "$args_file" 2>&1)"

# --- the tray menu hides the window; a left click on the icon shows it ---------------------
click_icon 3
if wait_for 10 menu_open; then
  shot menu "$(popup_menu)" 4 || fail "no screenshot of the tray menu"
  xdotool key Escape
  wait_for 10 menu_closed || fail "Escape did not close the tray menu"
else
  fail "a right click on the icon did not open its menu"
fi
choose_hide
wait_for 10 hidden "$edge" || fail "the tray's Hide did not hide the window"
click_icon 1
wait_for 10 shown "$edge" || fail "a left click on the icon did not show the window"

# --- a second launch hands over to the running program -------------------------------------
choose_hide
wait_for 10 hidden "$edge" || fail "the tray's Hide did not hide the window"
wine "$quillon" --data-dir "$wdata" >"$work/second.log" 2>&1 &
second=$!
wait_for 30 dead $second || fail "the second launch did not end"
wait $second; rc=$?
((rc == 0)) || fail "the second launch ended with $rc: $(cat "$work/second.log")"
wait_for 10 shown "$edge" || fail "the second launch did not show the running program's window"
alive $first || fail "the running program ended"

# --- a message box ---------------------------------------------------------------------------
box='Check for Updates$'
choose_check_updates
if wait_for 30 shown "$box"; then
  shot message-box "$(visible "$box")" 4 || fail "no screenshot of the message box"
  xdotool windowfocus --sync "$(visible "$box")" key Return 2>/dev/null
  wait_for 10 hidden "$box" || fail "Return did not close the message box"
else
  fail "Check for Updates showed no message box"
fi

# --- Quit --------------------------------------------------------------------------------------
choose_quit
wait_for 30 dead $first || fail "Quit did not end the program"
wait $first; rc=$?
((rc == 0)) || fail "Quit ended the program with $rc"
wait_for 10 hidden "$edge" || fail "the window stayed after Quit"

# --- hidden for a while, the window lets go of Edge; a show starts it on the page again -------
# Edge, as the program starts it, is the only process with an --app address.
edge_running() { pgrep -f -- '--app=http://127\.0\.0\.1' >/dev/null; }
edge_ended() { ! edge_running; }
wait_for 30 edge_ended || fail "Edge still ran after Quit"
printf '{"onboardingComplete": true, "autoStarHistory": false, "releasePageAfterSeconds": 1, "lastFetchAt": %s}' \
  "$(($(date +%s) * 1000))" >"$data/quillon-settings.json"
wine "$quillon" --data-dir "$wdata" >"$work/release.log" 2>&1 &
third=$!
wait_for 60 shown "$edge" || fail "the window was not shown at start with a release delay"
edge_running || fail "no Edge process found by its arguments"
choose_hide
wait_for 10 hidden "$edge" || fail "the tray's Hide did not hide the window"
wait_for 30 edge_ended || fail "the window hidden for a second kept Edge running"
alive $third || fail "the program ended with Edge"
click_icon 1
wait_for 60 shown "$edge" || fail "a show after Edge was let go did not start it again"
title=$(xdotool getwindowname "$(visible "$edge")" 2>/dev/null)
[[ $title == "fake-edge 200" ]] || fail "Edge started again could not load the page: \"$title\""
choose_quit
wait_for 30 dead $third || fail "Quit did not end the program"
wait $third; rc=$?
((rc == 0)) || fail "Quit ended the program with $rc"

if ((failures > 0)); then
  for log in "$work"/*.log; do note "$log:"; tail -20 "$log" >&2; done
  echo "$failures failure(s); screenshots in $artifacts" >&2
  exit 1
fi
echo "Windows GUI smoke test passed; screenshots in $artifacts"
