#!/usr/bin/env bash
# scripts/release without the Windows installer, reusing the package test's Release tree:
#   release_test.sh SOURCE_DIR WORK_DIR
# with a throw-away key pair. Every file's signature checks out with minisign and names the
# file and version; latest.json lists each file with its address, signature, kind and size;
# the program carries the public key; the secret key is nowhere in the output; a key pair
# that does not belong together is refused before anything is built.
set -euo pipefail
src=$1
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
minisign -G -W -p "$tmp/k.pub" -s "$tmp/k.key" >/dev/null
minisign -G -W -p "$tmp/other.pub" -s "$tmp/other.key" >/dev/null
printf 'Faster start.\nFixes "quoted" names & more.\n' >"$tmp/notes.txt"
base=https://downloads.example.test/quillon/v

release() {
  QUILLON_SIGNING_KEY=$tmp/k.key QUILLON_SIGNING_PUBKEY=$1 QUILLON_RELEASE_BASE_URL=$base/ \
    QUILLON_RELEASE_NOTES=$tmp/notes.txt QUILLON_RELEASE_SKIP_WINDOWS=1 \
    QUILLON_RELEASE_ALLOW_DIRTY=1 QUILLON_RELEASE_LINUX_BUILD_DIR=$work/release \
    "$src/scripts/release" "$2"
}

# The wrong public key: refused at once, nothing written.
if release "$tmp/other.pub" "$tmp/refused" 2>"$tmp/refused.err"; then
  fail "a secret key and another key's public half were accepted"
fi
grep -q "does not check out" "$tmp/refused.err" || fail "refusal said: $(cat "$tmp/refused.err")"
[[ -z $(ls -A "$tmp/refused") ]] || fail "a refused release wrote files"

out=$tmp/out
release "$tmp/k.pub" "$out" || fail "scripts/release failed"
version=$(<"$work/release/quillon-version.txt")
debversion=${version/-/\~}
program=quillon-$version-linux-x86_64
deb=quillon_${debversion}_amd64.deb
expected=$(printf '%s\n' "$deb" "$deb.minisig" latest.json latest.json.minisig \
  "$program" "$program.minisig" | sort)
[[ $(ls "$out" | sort) == "$expected" ]] || fail "OUT_DIR holds: $(ls "$out")"
secret=$(sed -n 2p "$tmp/k.key")
! grep -rqF "$secret" "$out" "$work/release/CMakeCache.txt" || fail "the secret key was copied"

# verify FILE TRUSTED_COMMENT
verify() {
  local said
  said=$(minisign -V -p "$tmp/k.pub" -m "$out/$1" -x "$out/$1.minisig") ||
    fail "signature of $1"
  [[ $said == *"Trusted comment: $2"* ]] || fail "trusted comment of $1: $said"
}
verify "$program" "quillon $version linux-x86_64 $program"
verify "$deb" "quillon $version linux-x86_64-deb $deb"
verify latest.json "quillon $version manifest latest.json"

m=$out/latest.json
jq -e --arg v "$version" --rawfile notes "$tmp/notes.txt" \
  '.version == $v and .notes == ($notes | rtrimstr("\n")) and
   (.pub_date | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")) and
   (.platforms | keys) == ["linux-x86_64", "linux-x86_64-deb"]' "$m" >/dev/null ||
  fail "manifest: $(cat "$m")"
# check_entry TARGET FILE KIND
check_entry() {
  jq -e --arg t "$1" --arg url "$base/$2" --arg kind "$3" --arg sig "$(base64 -w0 "$out/$2.minisig")" \
    --argjson size "$(stat -c %s "$out/$2")" \
    '.platforms[$t] == {url: $url, signature: $sig, kind: $kind, size: $size}' "$m" >/dev/null ||
    fail "manifest entry $1: $(jq -c --arg t "$1" '.platforms[$t]' "$m")"
}
check_entry linux-x86_64 "$program" executable
check_entry linux-x86_64-deb "$deb" deb

# The released program is that version and checks updates against this key.
[[ $("$out/$program" --version) == "quillon $version" ]] || fail "released program's --version"
grep -aqF "$(base64 -w0 "$tmp/k.pub")" "$out/$program" || fail "the program lacks the public key"
grep -aqF "$base/latest.json" "$out/$program" || fail "the program lacks the feed address"
echo "ok: release $version"
