#!/usr/bin/env bash
# What the desktop program costs while it waits in the tray, under a virtual display:
#
#   bench/tray_idle.sh [PORTFOLIO...]     PORTFOLIO: sample (default), small, large or huge
#
# For each portfolio it starts the program on a data folder of its own (sample: `quillon demo
# seed`; the others: make_portfolio with the given size, ending today), waits for the
# dashboard, closes the window to the tray, and after HIDDEN_SECONDS (default 120) prints the
# proportional memory (PSS, and its anonymous part) of every process of the program, from
# /proc/PID/smaps_rollup, then the processor time all of them take over IDLE_SECONDS (default
# 60), in clock ticks from /proc/PID/stat. Then it clicks "Show Quillon" in the tray menu and
# prints how long the window takes to show the dashboard again: the time from the click until
# a screenshot of the window holds as many pixels of the charts' main colour as the one taken
# before hiding (screenshots are taken one after another, some 50-100 ms apart, so the figure
# is that much late at most). Where the page was let go, the window first shows a picture of
# the page while the new page loads: that figure is the picture's, and a second one is the
# time until the live page replaced the picture (from the program's debug log).
#
# Environment: QUILLON_BIN (default build/bench/app/quillon), MAKE_PORTFOLIO (default
# build/bench/bench/make_portfolio), HIDDEN_SECONDS, IDLE_SECONDS, RELEASE_AFTER (the
# releasePageAfterSeconds setting, default 60; 0 keeps the page, for comparison), WORK_DIR
# (where data folders are generated and kept between runs; default /tmp/quillon-tray-bench).
# Needs xvfb, xdotool, imagemagick and dbus (dbus-run-session); runs itself under both.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z ${QUILLON_TRAY_BENCH_INNER:-} ]]; then
  export QUILLON_TRAY_BENCH_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" "$0" "$@" 2> >(grep -v dbus-daemon >&2)
fi

quillon=${QUILLON_BIN:-$root/build/bench/app/quillon}
make_portfolio=${MAKE_PORTFOLIO:-$root/build/bench/bench/make_portfolio}
hidden_seconds=${HIDDEN_SECONDS:-120}
idle_seconds=${IDLE_SECONDS:-60}
work_dir=${WORK_DIR:-/tmp/quillon-tray-bench}
release_after=${RELEASE_AFTER:-60}
portfolios=("$@")
((${#portfolios[@]} > 0)) || portfolios=(sample)
[[ -x $quillon ]] || { echo "no program at $quillon (build the Release tree, see README)" >&2; exit 2; }

session=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$session" 2>/dev/null' EXIT
export HOME=$session/home XDG_CONFIG_HOME=$session/config XDG_RUNTIME_DIR=$session/run
export XDG_CACHE_HOME=$session/cache XDG_DATA_HOME=$session/share
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The update check at start stays on this machine: it goes to a closed loopback port.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
ticks_per_second=$(getconf CLK_TCK)

wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.1 s
  local limit=$(($1 * 10)); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
visible_window() { xdotool search --onlyvisible --name '^Quillon$' 2>/dev/null | head -1; }
window_shown() { [[ -n $(visible_window) ]]; }
window_hidden() { [[ -z $(visible_window) ]]; }
shot() { import -window "$1" "$2" 2>/dev/null; }
colours() { identify -format %k "$1" 2>/dev/null || echo 0; }
# The most frequent strong colour of a screenshot: the bars and lines of the first chart.
chart_colour() {
  convert "$1" -format %c histogram:info:- | sort -rn | awk '{
    rgb = $2; gsub(/[()]/, "", rgb); split(rgb, c, ",")
    hi = c[1]; lo = c[1]
    for (i = 2; i <= 3; i++) { if (c[i] > hi) hi = c[i]; if (c[i] < lo) lo = c[i] }
    if (hi - lo >= 80) { print $3; exit }
  }'
}
# How many pixels of a screenshot have the colour.
pixels_of() {
  convert "$1" -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:round(mean*w*h)]' info:
}

# The program's process and every process below it.
family() {
  local pid=$1 child
  echo "$pid"
  for child in $(pgrep -P "$pid"); do family "$child"; done
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
pss_kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
process_name() {
  local exe
  exe=$(readlink "/proc/$1/exe" 2>/dev/null)
  basename "${exe:-?}"
}

tray_menu_path=/org/ayatana/NotificationItem/main_tray/Menu
tray_bus_name() {
  local name
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path / \
                  --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$name" --object-path $tray_menu_path 2>/dev/null |
         grep -q com.canonical.dbusmenu; then
      echo "$name"; return 0
    fi
  done
  return 1
}
tray_ready() { [[ -n $(tray_bus_name) ]]; }
# tray_click BUS LABEL: clicks the tray menu's entry with that label.
tray_click() {
  local layout id
  layout=$(gdbus call --session --dest "$1" --object-path $tray_menu_path \
             --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []')
  id=$(grep -oP "\(\K[0-9]+(?=, \{[^{}]*'label': <'$2'>)" <<<"$layout" | head -1)
  [[ -n $id ]] || { echo "no tray entry \"$2\"" >&2; return 1; }
  gdbus call --session --dest "$1" --object-path $tray_menu_path \
    --method com.canonical.dbusmenu.Event "$id" clicked '<int32 0>' 0 >/dev/null
}

# prepare NAME: a data folder with the portfolio (generated once, kept in WORK_DIR).
prepare() {
  local dir=$work_dir/$1
  if [[ ! -d $dir/snapshots ]]; then
    rm -rf "$dir"
    if [[ $1 == sample ]]; then
      "$quillon" --data-dir "$dir" demo seed >/dev/null || return 1
    else
      "$make_portfolio" "$dir" --size="$1" --last-day="$(date -u +%Y-%m-%d)" || return 1
    fi
  fi
  # Past the welcome card, a fetch just done: the program starts none by itself.
  python3 - "$dir/quillon-settings.json" "$release_after" <<'PY' || return 1
import json, sys, time
path, release = sys.argv[1], float(sys.argv[2])
try:
    settings = json.load(open(path))
except OSError:
    settings = {}
settings.update(onboardingComplete=True, autoStarHistory=False, releasePageAfterSeconds=release,
                lastFetchAt=int(time.time() * 1000))
json.dump(settings, open(path, "w"), indent=2)
PY
  echo "$dir"
}

measure() {
  local name=$1 dir program win bus reference
  dir=$(prepare "$name") || { echo "$name: could not make the data folder" >&2; return 1; }
  G_MESSAGES_DEBUG=quillon "$quillon" --data-dir "$dir" >"$session/$name.log" 2>&1 &
  program=$!
  wait_for 60 window_shown || { echo "$name: no window" >&2; kill $program; return 1; }
  wait_for 60 tray_ready || { echo "$name: no tray icon" >&2; kill $program; return 1; }
  bus=$(tray_bus_name)
  win=$(visible_window)
  # The dashboard as it settles: the reference for the show after the page was let go.
  reference=$session/$name-before.png
  page_painted() { shot "$win" "$reference" && (($(colours "$reference") >= 300)); }
  wait_for 60 page_painted || { echo "$name: the page never painted" >&2; kill $program; return 1; }
  sleep 5
  shot "$win" "$reference"
  local colour expected
  colour=$(chart_colour "$reference")
  expected=$(pixels_of "$reference" "$colour")

  tray_click "$bus" "Hide Quillon"
  wait_for 10 window_hidden || echo "$name: the window did not hide" >&2
  sleep "$hidden_seconds"

  local pid total_pss=0 total_anon=0 pids=() before=() ticks=0
  printf '\n%s portfolio, hidden for %d s (releasePageAfterSeconds %s)\n' "$name" \
    "$hidden_seconds" "$release_after"
  printf '  %-22s %10s %10s\n' process "PSS MiB" "anon MiB"
  for pid in $(family $program); do
    local pss anon
    pss=$(pss_kib "$pid" Pss)
    anon=$(pss_kib "$pid" Pss_Anon)
    total_pss=$((total_pss + pss))
    total_anon=$((total_anon + anon))
    printf '  %-22s %10s %10s\n' "$(process_name "$pid")" "$(mib "$pss")" "$(mib "$anon")"
  done
  printf '  %-22s %10s %10s\n' total "$(mib "$total_pss")" "$(mib "$total_anon")"

  mapfile -t pids < <(family $program)
  for pid in "${pids[@]}"; do before+=("$(cpu_ticks "$pid")"); done
  sleep "$idle_seconds"
  for i in "${!pids[@]}"; do ticks=$((ticks + $(cpu_ticks "${pids[$i]}") - before[i])); done
  printf '  idle: %d clock ticks in %d s (%d a second), %d process(es)\n' "$ticks" \
    "$idle_seconds" "$ticks_per_second" "${#pids[@]}"

  # Show: from the click until the window shows the charts as before (the line above them may
  # differ: its relative times and the sign-in check's note).
  local clicked painted frame=$session/$name-after.png
  clicked=$(now_ms)
  tray_click "$bus" "Show Quillon"
  dashboard_back() {
    win=$(visible_window)
    [[ -n $win ]] && shot "$win" "$frame" && (($(pixels_of "$frame" "$colour") * 100 >= expected * 98))
  }
  if wait_for 30 dashboard_back; then
    painted=$(now_ms)
    printf '  show: the dashboard painted %d ms after the click\n' $((painted - clicked))
  else
    echo "  show: the dashboard did not come back as before (see $frame)" >&2
    cp "$reference" "$frame" "$work_dir/" 2>/dev/null
  fi
  # The program's debug log says when the picture was drawn and when the live page replaced it.
  logged_ms() {  # logged_ms TEXT: the time of the line, in ms after the click
    local stamp
    stamp=$(grep -m1 "$1" "$session/$name.log" | grep -oP '[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}' | head -1)
    [[ -n $stamp ]] && echo $(($(date -d "$stamp" +%s%3N) - clicked))
  }
  live_logged() { [[ -n $(logged_ms 'the live page replaces its picture') ]]; }
  if wait_for 30 live_logged; then
    printf '  show: the picture of the page on screen %d ms after the click\n' \
      "$(logged_ms "the page's picture is on screen")"
    printf '  show: the live page replaced the picture %d ms after the click\n' \
      "$(logged_ms 'the live page replaces its picture')"
  else
    echo "  show: no picture of the page was shown"
  fi

  tray_click "$bus" "Quit"
  program_ended() { ! kill -0 "$program" 2>/dev/null; }
  wait_for 20 program_ended || kill $program
  wait $program 2>/dev/null
}

mkdir -p "$work_dir"
for portfolio in "${portfolios[@]}"; do measure "$portfolio"; done
