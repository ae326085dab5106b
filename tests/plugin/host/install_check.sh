#!/usr/bin/env bash
# Installs both bundles as a user does (cmake --install) into a temporary
# folder and checks them there: each bundle installed whole, identical to the
# built one (helper program and page included); an older install replaced
# whole; both pass the headless host check from their installed place; and,
# when the build keeps the default prefix, the default folder is the user's
# VST3 folder (checked under DESTDIR, so the real one is left alone).
#
# Usage: install_check.sh <cmake> <build dir> <plugin_host_check> <user VST3 folder, or empty
#        when the build has a prefix of its own> <built instrument bundle> <built effect bundle>
set -uo pipefail
cmake=$1 build=$2 host_check=$3 user_vst3=$4 instrument=$5 effect=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

install_into() {
    "$cmake" --install "$build" "$@" > "$work/install.log" || cat "$work/install.log"
}

vst3=$work/prefix/lib/vst3
install_into --prefix "$work/prefix"
left_over="$vst3/$(basename "$effect")/Contents/x86_64-linux/left-over"
touch "$left_over"
install_into --prefix "$work/prefix"
expect "installing again replaces the bundle whole" test ! -e "$left_over"

for built in "$instrument" "$effect"; do
    name=$(basename "$built")
    expect "$name is installed into <prefix>/lib/vst3, identical to the built bundle" diff -r "$built" "$vst3/$name"
    expect "$name: its helper program can run" test -x "$vst3/$name/Contents/x86_64-linux/tessaro-webview"
done
expect "the host check passes on the installed instrument" \
    "$host_check" instrument "$vst3/$(basename "$instrument")"
expect "the host check passes on the installed effect" \
    "$host_check" effect "$vst3/$(basename "$effect")"

if [[ -n $user_vst3 ]]; then
    DESTDIR=$work/root install_into
    for built in "$instrument" "$effect"; do
        expect "without a prefix, $(basename "$built") goes into $user_vst3" \
            test -d "$work/root$user_vst3/$(basename "$built")/Contents/x86_64-linux"
    done
fi

echo "$failures failure(s)"
[[ $failures -eq 0 ]]
