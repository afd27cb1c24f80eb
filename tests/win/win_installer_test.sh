#!/usr/bin/env bash
# The Windows installer under wine on a virtual display, in a wine prefix of its own:
#   xvfb-run -a -s "-screen 0 1280x1024x24" win_installer_test.sh WINDOWS_BUILD_DIR FAKE_EDGE_EXE \
#     UPDATE_CHECK_EXE
# Builds the installer from the build (scripts/build-installer) and checks: /S installs the
# program, its uninstaller, the Start-menu shortcut and the uninstall entry and starts nothing;
# the installed program runs its verbs; /P finishes unattended and starts the program; /P over
# a running copy has it quit and starts the new one; the program's updater refuses a tampered
# installer from a signed loopback feed, and downloads, checks and starts the genuine one, which
# installs over the running copy; the uninstaller's /S quits the running copy and removes all of
# it but the user's data.
set -uo pipefail

build=$1
fake_edge=$2
update_check=$3
root=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
source "$(dirname "$0")/../support/smoke.sh"
use_wine_prefix "$work/prefix"
# The update check must not leave the machine: every request goes to a closed loopback port.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
feed_server=
cleanup() {
  [[ -n $feed_server ]] && kill "$feed_server" 2>/dev/null
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- the installer -------------------------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
setup=$("$root/scripts/build-installer" "$build" "$work/out" 2>"$work/makensis.log")
if [[ $setup != "$work/out/Quillon-Setup-$version.exe" || ! -f $setup ]]; then
  cat "$work/makensis.log" >&2
  echo "FAIL: no installer for version $version: \"$setup\"" >&2
  exit 1
fi

# --- a prefix of its own, with the stand-in Edge ------------------------------------------
wine_prefix_with_edge "$fake_edge"

winvar() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
local_app_data=$(winepath -u "$(winvar LOCALAPPDATA)")
app_data=$(winepath -u "$(winvar APPDATA)")
inst=$local_app_data/Programs/Quillon
winst=$(winepath -w "$inst")
shortcut="$app_data/Microsoft/Windows/Start Menu/Programs/Quillon.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillon'

# The user's own data folder, past the welcome card with a fresh fetch: the program the
# installer starts shows its page and starts no gh.
data=$app_data/dev.quillon.Quillon
mkdir -p "$data"
printf '{"onboardingComplete": true, "autoStarHistory": false, "lastFetchAt": %s}' \
  "$(($(date +%s) * 1000))" >"$data/quillon-settings.json"

# reg_value NAME: the uninstall entry's value NAME ("" when absent).
reg_value() {
  wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z]* *//p"
}
# The running installed program's processes in this prefix (wine names them by their Windows
# path).
instances() {
  local pid
  for pid in $(pgrep -f 'Programs.Quillon.quillon\.exe' 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      echo "$pid"
  done
}
running() { [[ -n $(instances) ]]; }
not_running() { [[ -z $(instances) ]]; }
edge_args() { find "$WINEPREFIX/drive_c/users" -name fake-edge-args.txt 2>/dev/null | head -1; }
page_opened() { [[ -n $(edge_args) ]]; }
no_window() { [[ -z $(xdotool search --onlyvisible --name '^fake-edge' 2>/dev/null) ]]; }
installed_files_gone() { [[ ! -e $inst/quillon.exe && ! -e $inst/Uninstall.exe ]]; }

# run_installer LIMIT ARGS...: the installer, ended after LIMIT seconds; prints its status.
run_installer() {
  local limit=$1; shift
  timeout "$limit" wine "$setup" "$@" >>"$work/setup.log" 2>&1
  echo $?
}

# --- /S: files, shortcut, uninstall entry; nothing started ---------------------------------
rc=$(run_installer 60 /S)
((rc == 0)) || fail "the silent install ended with $rc"
for f in quillon.exe Uninstall.exe; do
  [[ -f $inst/$f ]] || fail "the silent install left no $f in $inst"
done
cmp -s "$inst/quillon.exe" "$build/app/quillon.exe" || fail "the installed program is not the build's"
[[ -f $shortcut ]] || fail "no Start-menu shortcut"
expect_value() {
  local got
  got=$(reg_value "$1")
  [[ $got == "$2" ]] || fail "uninstall entry $1: \"$got\", expected \"$2\""
}
expect_value DisplayName Quillon
expect_value DisplayVersion "$version"
expect_value Publisher "The Quillon developers"
expect_value InstallLocation "$winst"
expect_value DisplayIcon "$winst\\quillon.exe,0"
expect_value UninstallString "\"$winst\\Uninstall.exe\""
expect_value QuietUninstallString "\"$winst\\Uninstall.exe\" /S"
expect_value NoModify 0x1
expect_value NoRepair 0x1
size=$(reg_value EstimatedSize)
((size > 1024)) 2>/dev/null || fail "uninstall entry EstimatedSize: \"$size\" (KiB)"
sleep 2
not_running || fail "the silent install started the program"

# --- the installed program's verbs ------------------------------------------------------------
scratch="$(winepath -w "$work")\\scratch"
out=$(wine "$inst/quillon.exe" --data-dir "$scratch" demo seed 2>&1) ||
  fail "demo seed failed: $out"
out=$(wine "$inst/quillon.exe" --data-dir "$scratch" dashboard 2>&1)
[[ $? == 0 && $out == *'"health"'* ]] || fail "dashboard failed: ${out:0:300}"
out=$(wine "$inst/quillon.exe" --quit 2>&1) || fail "--quit with nothing running: $out"

# --- /P: unattended, and the program is started -----------------------------------------------
rc=$(run_installer 90 /P)
((rc == 0)) || fail "the progress-only install ended with $rc"
wait_for 60 page_opened || fail "the progress-only install did not start the program"
first=$(instances)
[[ -n $first ]] || fail "no installed program runs after the progress-only install"

# --- /P over the running copy: it quits, the new one starts ---------------------------------
rm -f "$(edge_args)"
rc=$(run_installer 90 /P)
((rc == 0)) || fail "the progress-only install over a running copy ended with $rc"
for pid in $first; do
  wait_for 15 dead "$pid" || fail "the running copy ($pid) did not quit for the install"
done
wait_for 60 page_opened || fail "the program was not started again after the update"
second=$(instances)
[[ -n $second && $second != "$first" ]] || fail "no new copy runs after the update: \"$second\""
# A copy that quit as its Quit does closed its window; one that was ended would leave it.
windows=$(xdotool search --onlyvisible --name '^fake-edge' 2>/dev/null | wc -l)
((windows == 1)) || fail "$windows program windows after the update (the old copy was not quit?)"

# --- the updater: the installer downloaded from a signed feed, checked and started -----------
# A throw-away key pair signs the installer and the manifest as scripts/release does.
feed=$work/feed
downloads=$work/downloads
mkdir -p "$feed" "$downloads"
minisign -G -W -p "$work/feed.pub" -s "$work/feed.key" >/dev/null || fail "no key pair"
pubkey=$(base64 -w0 "$work/feed.pub")
node "$root/tests/tools/serve_folder.mjs" "$feed" >"$work/feed.log" 2>&1 &
feed_server=$!
feed_port() { head -1 "$work/feed.log" | grep -E '^[0-9]+$'; }
wait_for 20 feed_port || fail "the feed server did not start: $(cat "$work/feed.log")"
base=http://127.0.0.1:$(feed_port)
name=Quillon-Setup-$version.exe
# publish INSTALLER_FILE: the manifest offers INSTALLER_FILE under the installer's name, with the
# genuine installer's signature.
publish() {
  cp "$1" "$feed/$name"
  jq -n --arg version "$version" --arg url "$base/$name" \
    --arg signature "$(base64 -w0 "$feed/genuine.minisig")" --argjson size "$(stat -c %s "$1")" \
    '{version: $version, notes: "Test release.", pub_date: "2026-12-14T00:00:00Z",
      platforms: {"windows-x86_64-nsis": {url: $url, signature: $signature, kind: "nsis",
                                          size: $size}}}' >"$feed/latest.json"
  rm -f "$feed/latest.json.minisig"
  minisign -S -s "$work/feed.key" -m "$feed/latest.json" -x "$feed/latest.json.minisig" \
    -t "quillon $version manifest latest.json" >/dev/null
}
minisign -S -s "$work/feed.key" -m "$setup" -x "$feed/genuine.minisig" \
  -t "quillon $version windows-x86_64-nsis $name" >/dev/null || fail "could not sign"
# check: one silent check by the updater as an older version; prints its status.
check() {
  local rc=0
  env -u http_proxy -u https_proxy timeout 120 wine "$update_check" "$base/latest.json" \
    "$pubkey" 0.0.1 "$(winepath -w "$downloads")" >"$work/check.log" 2>&1 || rc=$?
  tr -d '\r' <"$work/check.log" >"$work/check.txt"
  echo "$rc"
}
running_copy=$(instances)

# A tampered installer under the genuine signature: refused, nothing saved or started.
head -c 4096 "$setup" >"$work/tampered.exe"
cat "$setup" >>"$work/tampered.exe"
publish "$work/tampered.exe"
rc=$(check)
((rc == 1)) || fail "the tampered installer's check ended with $rc: $(cat "$work/check.txt")"
grep -q '"status":"error"' "$work/check.txt" && grep -q 'signature' "$work/check.txt" ||
  fail "the tampered installer was not refused for its signature: $(cat "$work/check.txt")"
[[ -z $(ls -A "$downloads") ]] || fail "the refused installer was saved: $(ls "$downloads")"
sleep 2
[[ $(instances) == "$running_copy" ]] || fail "the refused update touched the running copy"

# The genuine installer: saved, started with /P; it quits the running copy, installs, starts.
wine reg delete "$key" /f >/dev/null 2>&1
rm -f "$shortcut" "$(edge_args)"
publish "$setup"
rc=$(check)
((rc == 0)) || fail "the update check ended with $rc: $(cat "$work/check.txt")"
grep -qx 'quit' "$work/check.txt" || fail "the updater did not hand over: $(cat "$work/check.txt")"
cmp -s "$downloads/Quillon-$version-installer.exe" "$setup" ||
  fail "the saved installer is not the published one: $(ls "$downloads")"
for pid in $running_copy; do
  wait_for 30 dead "$pid" || fail "the running copy ($pid) did not quit for the update"
done
entry_back() { [[ $(reg_value DisplayVersion) == "$version" ]]; }
wait_for 90 entry_back || fail "the updater's installer did not register the program again"
wait_for 60 page_opened || fail "the program was not started again after the updater's install"
[[ -f $shortcut ]] || fail "the updater's installer left no Start-menu shortcut"
[[ -n $(instances) ]] || fail "no installed program runs after the updater's install"
grep -q "GET /$name 200" "$work/feed.log" || fail "the installer was never downloaded"
kill "$feed_server" 2>/dev/null

# --- silent uninstall over the running copy -----------------------------------------------------
uninstall_rc=0
timeout 60 wine "$inst/Uninstall.exe" /S >>"$work/setup.log" 2>&1 || uninstall_rc=$?
((uninstall_rc == 0)) || fail "the silent uninstall ended with $uninstall_rc"
# The uninstaller runs on from a copy of itself in the temporary folder.
wait_for 30 installed_files_gone || fail "the silent uninstall left $(ls "$inst" 2>&1)"
wait_for 15 not_running || fail "the running copy did not quit for the uninstall"
wait_for 10 no_window || fail "the program's window stayed after the uninstall"
[[ ! -d $inst ]] || fail "the silent uninstall left the folder $inst"
[[ ! -e $shortcut ]] || fail "the silent uninstall left the Start-menu shortcut"
wine reg query "$key" >/dev/null 2>&1 && fail "the silent uninstall left the uninstall entry"
[[ -f $data/quillon-settings.json ]] || fail "the uninstall removed the user's data"

if ((failures > 0)); then
  note "installer output:"; tail -30 "$work/setup.log" >&2
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "Windows installer test passed"
