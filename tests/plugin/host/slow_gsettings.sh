#!/usr/bin/env bash
# Runs a window check under xvfb-run with /usr/bin/gsettings slower than
# JUCE waits for it (200 ms), for that check alone: in a private mount
# namespace, a stand-in that logs each start and takes a second to end is
# bound over it. JUCE starts the program by that absolute path, so no PATH
# entry would do. The log's path is passed as the check's last argument.
# Without /usr/bin/gsettings or a private mount namespace (root, or
# unprivileged user namespaces) the check is skipped: exit status 77.
#
# Usage: slow_gsettings.sh <check program> <argument>...
set -euo pipefail

skip() {
    echo "SKIPPED: $*"
    exit 77
}

[[ -x /usr/bin/gsettings ]] || skip "no /usr/bin/gsettings to stand in for (Debian's libglib2.0-bin)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/started"
cat > "$work/gsettings" <<EOF
#!/bin/sh
echo "\$*" >> "$work/started"
sleep 1
EOF
chmod +x "$work/gsettings"

namespace=(unshare --mount --propagation private)
[[ $(id -u) -eq 0 ]] || namespace=(unshare --user --map-root-user --mount --propagation private)
"${namespace[@]}" mount --bind "$work/gsettings" /usr/bin/gsettings 2>/dev/null ||
    skip "no private mount namespace to bind a stand-in over /usr/bin/gsettings (needs root or user namespaces)"

"${namespace[@]}" sh -c 'mount --bind "$1" /usr/bin/gsettings && shift && exec "$@"' sh "$work/gsettings" \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$@" "$work/started"
