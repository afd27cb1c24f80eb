#!/usr/bin/env bash
# The desktop program under a virtual display and a private session bus:
#   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" desktop_smoke_test.sh QUILLON ARTIFACTS VERSION
# The window appears and shows the dashboard, a screen reader finds the page on the
# accessibility bus (the view tabs as named tabs, the figures as text), the page's commands
# reach the program, the page's close button hides the window to the tray, where it soon lets
# go of its page and WebKit's processes end, a second launch shows it again, at once with a
# picture of the page and a click on it kept for the page, then with the page loaded anew, and
# ends with 0,
# the tray menu (clicked through its real D-Bus menu) toggles start-minimised with its autostart
# entry and quits, and "--start-minimised" keeps the window hidden until the tray's Show.
# Screenshots stay in ARTIFACTS for a person to look at.
set -uo pipefail

quillon=$1
artifacts=$2
version=$3  # the version the build was given, which the tray menu shows
notification_service=$4  # the stand-in for the desktop's notification service
stand_in_github=$5  # the stand-in GitHub that the real gh is pointed at (tests/tools/stand_in_github.cc)
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
data=$work/data
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
export XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/share
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# GTK and WebKit keep caches of their own alive until the end; only our code is checked.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
# The update check at start must not leave the machine: it goes to a closed loopback port.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
settings=$data/quillon-settings.json
autostart=$XDG_CONFIG_HOME/autostart/dev.quillon.Quillon.desktop
source "$(dirname "$0")/../support/smoke.sh"

visible_window() { xdotool search --onlyvisible --name '^Quillon$' 2>/dev/null | head -1; }
window_shown() { [[ -n $(visible_window) ]]; }
window_hidden() { [[ -z $(visible_window) ]]; }
setting_is() { grep -q "\"$1\": $2" "$settings" 2>/dev/null; }

# A screenshot of the window with at least MIN colours (the page has painted).
shot() {
  local win
  win=$(visible_window)
  [[ -n $win ]] && screenshot "$artifacts/$1.png" "$win" "$2"
}

# The tray menu, through the indicator's exported D-Bus menu.
tray_bus_name() {
  local name
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path / \
                  --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    # Some peers answer an introspection of any path, with an empty node: only the one that
    # exports the menu's interface there is the tray.
    if gdbus introspect --session --dest "$name" \
         --object-path /org/ayatana/NotificationItem/main_tray/Menu 2>/dev/null |
         grep -q com.canonical.dbusmenu; then
      echo "$name"; return 0
    fi
  done
  return 1
}
tray_ready() { [[ -n $(tray_bus_name) ]]; }
# tray_click LABEL: clicks the menu entry with that label.
tray_click() {
  local bus layout id
  bus=$(tray_bus_name) || { fail "no tray menu on the session bus"; return 1; }
  layout=$(gdbus call --session --dest "$bus" --object-path /org/ayatana/NotificationItem/main_tray/Menu \
             --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []')
  id=$(grep -oP "\(\K[0-9]+(?=, \{[^{}]*'label': <'$1'>)" <<<"$layout" | head -1)
  [[ -n $id ]] || { fail "the tray menu has no entry \"$1\": $layout"; return 1; }
  gdbus call --session --dest "$bus" --object-path /org/ayatana/NotificationItem/main_tray/Menu \
    --method com.canonical.dbusmenu.Event "$id" clicked '<int32 0>' 0 >/dev/null
}
tray_labels() {
  gdbus call --session --dest "$(tray_bus_name)" \
    --object-path /org/ayatana/NotificationItem/main_tray/Menu \
    --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []' | grep -oP "'label': <'\K[^']*"
}

# A click in the window at X pixels from its right edge and Y from its top.
click_from_right() {
  local win=$1 from_right=$2 y=$3 x_pos y_pos width
  eval "$(xdotool getwindowgeometry --shell "$win")"
  x_pos=$X; y_pos=$Y; width=$WIDTH
  xdotool mousemove $((x_pos + width - from_right)) $((y_pos + y)) click 1
}

# --- first start: window, dashboard, commands, close to tray, second launch ----------------
# Accessibility on, as a screen reader turns it on: the toolkit and the web view then answer on
# the accessibility bus (started on demand by the session bus).
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' >/dev/null ||
  fail "could not turn accessibility on"
# A user past the welcome card, with a fresh fetch: nothing covers the page or starts gh. A
# hidden window keeps its page for a second only.
mkdir -p "$data"
printf '{"onboardingComplete": true, "autoStarHistory": false, "releasePageAfterSeconds": 1, "lastFetchAt": %s}' \
  "$(($(date +%s) * 1000))" >"$settings"
"$quillon" --data-dir "$data" >"$work/first.log" 2>&1 &
first=$!
if ! wait_for 60 window_shown; then
  fail "no window appeared; the program $(alive "$first" && echo runs || echo ended) and said:"
  tail -n 40 "$work/first.log" >&2
fi
# The page announces itself through its commands once its scripts have run.
page_ready() { grep -q "Renderer ready" "$work/first.log"; }
page_loads() { grep -c "Renderer ready" "$work/first.log"; }
page_processes() { pgrep -c -P "$first" -f WebKit 2>/dev/null; }
wait_for 60 page_ready || fail "the page never called the program"
wait_for 60 shot start 300 || fail "the window stayed blank"
wait_for 30 tray_ready || fail "no tray icon"
/usr/bin/python3 "$(dirname "$0")/atspi_check.py" 60 || fail "a screen reader cannot read the page"
[[ $(tray_labels | tr '\n' '|') == "Show Quillon|Hide Quillon|Always on Top|Start Minimised|Refresh data|Quiet Mode|Check for Updates|Version $version|Quit|" ]] ||
  fail "tray menu reads: $(tray_labels | tr '\n' '|')"

win=$(visible_window)
if [[ -n $win ]]; then
  eval "$(xdotool getwindowgeometry --shell "$win")"
  ((WIDTH >= 1120 && HEIGHT >= 860)) || fail "window is ${WIDTH}x${HEIGHT}"
  # The page's Debug button (the fourth button from the right of the title bar) saves the
  # choice through the page's settings command.
  click_from_right "$win" 265 21
  wait_for 15 setting_is showDebugBar true || fail "the page's command did not reach the program"
  wait_for 10 shot debug-log 300 || fail "no screenshot with the log panel"
  # The page's own close button (the rightmost) hides the window; the program stays.
  click_from_right "$win" 27 21
  wait_for 15 window_hidden || fail "the page's close button did not hide the window"
  alive $first || fail "closing the window ended the program"
  (($(page_processes) > 0)) || fail "no WebKit process under the program before the page was let go"
fi
page_released() { (($(page_processes) == 0)); }
wait_for 30 page_released || fail "the hidden window kept its page: $(pgrep -a -P "$first")"
loads_before=$(page_loads)

"$quillon" --data-dir "$data" >"$work/second.log" 2>&1 &
second=$!
wait_for 20 dead $second || fail "the second launch did not end"
wait $second; rc=$?
((rc == 0)) || fail "the second launch ended with $rc: $(cat "$work/second.log")"
wait_for 20 window_shown || fail "the second launch did not show the running window"
[[ $(pgrep -c -f -- "--data-dir $data") -le 1 ]] || fail "two programs run"
# Until the new page has drawn, the window shows a picture of its last look (checked while the
# new page has not yet called the program), and a click meanwhile is not lost: the title bar's
# Debug button, clicked at once, reaches the page and hides the log panel it showed.
if (($(page_loads) == loads_before)); then
  shot shown-picture 300 || fail "the window shown again was blank while its page loaded"
fi
win=$(visible_window)
[[ -n $win ]] && click_from_right "$win" 265 21
# The page let go while hidden comes back: loaded anew, it calls the program and paints the
# dashboard.
page_reloaded() { (($(page_loads) > loads_before)); }
wait_for 60 page_reloaded || fail "the page was not loaded again on show"
wait_for 60 shot shown-after-release 300 || fail "the window shown after its page was let go stayed blank"
wait_for 30 setting_is showDebugBar false || fail "a click while the page loaded again was lost"

# --- the tray: Start Minimised with its autostart entry, then Quit -------------------------
tray_click "Start Minimised"
wait_for 10 setting_is startMinimised true || fail "Start Minimised was not saved"
wait_for 10 test -f "$autostart" || fail "no autostart entry after checking Start Minimised"
grep -q '^Exec=.*quillon' "$autostart" 2>/dev/null || fail "autostart entry: $(cat "$autostart" 2>&1)"
window_shown || fail "checking Start Minimised hid the window"
tray_click "Quit"
wait_for 20 dead $first || fail "Quit did not end the program"
wait $first; rc=$?
((rc == 0)) || fail "Quit ended the program with $rc"

# --- start minimised: hidden until the tray's Show; the archive's warning -------------------
# A repository whose newest archived traffic day is 11 days old: 3 days before days are lost.
today=$(date -u +%Y-%m-%d)
old=$(date -u -d '11 days ago' +%Y-%m-%d)
mkdir -p "$data/snapshots" "$data/traffic"
printf '{"timestamp": %s, "date": "%s", "repos": [{"name": "octo/tool", "stars": 1, "downloads": 0, "npmDownloads": null, "pypiDownloads": null, "crateDownloads": null}], "totals": {"stars": 1, "downloads": 0}}' \
  "$(($(date +%s) * 1000))" "$today" >"$data/snapshots/$today.json"
printf '{"repo": "octo/tool", "date": "%s", "timestamp": 1, "views": 3, "uniqueViews": 1, "clones": 0, "uniqueClones": 0, "referrers": [], "paths": []}' \
  "$old" >"$data/traffic/octo--tool--$old.json"
"$notification_service" "$work/notifications.log" >"$work/service.log" 2>&1 &
service=$!
service_ready() { grep -q ready "$work/service.log"; }
wait_for 10 service_ready || fail "the stand-in notification service did not start"
# What the previous fetch saw: the repository short of 100 stars. The stand-in GitHub lists it
# with 120 to the real gh of the next fetch (and answers every other request 404, which a fetch
# passes over).
printf '{"recent": [], "baseline": {"at": 1, "repos": {"octo/tool": {"stars": 95, "releaseTag": null, "releaseDownloads": 0, "ciRun": null, "ciConclusion": null, "trafficDay": null, "referrers": []}}}}' \
  >"$data/notifications.json"
command -v gh >/dev/null || fail "the GitHub CLI is not installed (scripts/install-deps)"
"$stand_in_github" octo/tool 120 >"$work/github.env" 2>"$work/github.log" &
github_ready() { grep -qx ready "$work/github.env"; }
wait_for 20 github_ready || fail "the stand-in GitHub did not start"
gh_env=()
while IFS= read -r line; do
  [[ $line == *=* ]] && gh_env+=("$line")
done <"$work/github.env"
env "${gh_env[@]}" "$quillon" --data-dir "$data" --start-minimised >"$work/third.log" 2>&1 &
third=$!
# Lines: id, title, body, actions (tab-separated).
warned() { grep -qP '^\d+\tTraffic archive at risk\t' "$work/notifications.log" 2>/dev/null; }
wait_for 30 warned || fail "no desktop notification of the archive at risk"
grep -qP '\tGitHub drops the unsaved traffic of octo/tool in 3 days. Refresh to keep it.\tdefault,Show$' \
  "$work/notifications.log" || fail "notification reads: $(cat "$work/notifications.log")"
wait_for 30 tray_ready || fail "no tray icon when started minimised"
sleep 5  # longer than the start-up retries and the page load
window_hidden || fail "a window showed although started minimised"
tray_click "Show Quillon"
wait_for 20 window_shown || fail "the tray's Show did not show the window"
wait_for 60 shot shown-from-tray 300 || fail "the window shown from the tray stayed blank"
# A click on the notification (its default action) shows the hidden window again.
tray_click "Hide Quillon"
wait_for 10 window_hidden || fail "the tray's Hide did not hide the window"
kill -USR1 $service
wait_for 20 window_shown || fail "a click on the notification did not show the window"
# A fetch (the tray's Refresh) that finds the repository past 100 stars says so, once.
tray_click "Refresh data"
milestone() { grep -qP '^\d+\tStar milestone\tocto/tool reached 100 stars\tdefault,Show$' "$work/notifications.log"; }
wait_for 60 milestone || fail "no notification of the fetch: $(cat "$work/notifications.log")"
tray_click "Start Minimised"
wait_for 10 setting_is startMinimised false || fail "unchecking Start Minimised was not saved"
wait_for 10 test ! -f "$autostart" || fail "the autostart entry stayed after unchecking"
tray_click "Quit"
wait_for 20 dead $third || fail "Quit did not end the minimised start"
wait $third; rc=$?
((rc == 0)) || fail "Quit ended the minimised start with $rc"

if ((failures > 0)); then
  for log in "$work"/*.log; do note "$log:"; grep -v dbus-daemon "$log" | tail -20 >&2; done
  echo "$failures failure(s); screenshots in $artifacts" >&2
  exit 1
fi
echo "desktop smoke test passed; screenshots in $artifacts"
