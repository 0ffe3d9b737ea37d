#!/bin/bash
# The daemon against two simulated controllers, for one poll pass: controller A with
# about 30 days left (a Warning under LIMIT_DAYS=60), controller B with about 700 (an
# Information). Everything runs in private network and mount namespaces: the
# controllers listen on loopback and syslog goes to a socket of the demo's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

if [ "${KO_DEMO_INSIDE:-}" != 1 ]; then
    "$root/scripts/deps.sh"
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target KelvoOrvisk KelvoOrviskCheck ctrlsim syslogcap
    exec unshare --net --mount env KO_DEMO_INSIDE=1 "$0" "$@"
fi

mount --make-rprivate /
ip link set lo up
work=$(mktemp -d /tmp/kelvoorvisk-demo.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    umount -l /dev 2>/dev/null || true
    umount -l "$work/hostdev" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A private /dev, so that the daemon's syslog records reach our socket at /dev/log.
mkdir "$work/hostdev"
mount --bind /dev "$work/hostdev"
mount -t tmpfs -o mode=755 kelvoorvisk-dev /dev
for node in null zero urandom; do
    touch "/dev/$node"
    mount --bind "$work/hostdev/$node" "/dev/$node"
done
"$build/tools/syslogcap" /dev/log "$work/syslog.txt" &
pids+=($!)

"$build/tools/ctrlsim" --addr 127.0.0.2 --side A --days-left 30 \
    --log "$work/ctrl-a.log" --ready "$work/ctrl-a.ready" &
pids+=($!)
"$build/tools/ctrlsim" --addr 127.0.0.3 --side B --days-left 700 \
    --log "$work/ctrl-b.log" --ready "$work/ctrl-b.ready" &
pids+=($!)

wait_for() { # condition, seconds
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        eval "$1" && return 0
        sleep 0.1
    done
    echo "demo: timed out waiting for: $1" >&2
    return 1
}
wait_for '[ -e "$work/ctrl-a.ready" ] && [ -e "$work/ctrl-b.ready" ] && [ -S /dev/log ]' 10

mkdir "$work/KelvoOrvisk"
sed 's/^LIMIT_DAYS=.*/LIMIT_DAYS=60/; s/^POOL_WAIT=.*/POOL_WAIT=1/' \
    "$root/payload/KelvoOrvisk.ini" > "$work/KelvoOrvisk/KelvoOrvisk.ini"
printf 'IPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\n' >> "$work/KelvoOrvisk/KelvoOrvisk.ini"
cp "$build/daemon/KelvoOrvisk" "$work/KelvoOrvisk/KelvoOrvisk"

echo "== settings: $work/KelvoOrvisk/KelvoOrvisk.ini"
grep -v '^#' "$work/KelvoOrvisk/KelvoOrvisk.ini" | grep -v '^$'
echo "== starting the daemon; one pass takes about 8 seconds (4 per controller)"
"$work/KelvoOrvisk/KelvoOrvisk" &
daemon=$!

# Result records so far; 0 also while the log does not exist yet.
results() {
    local n
    n=$(grep -a -c 'EVENT=0x3e[89]' "$work/KelvoOrvisk/KelvoOrvisk.log" 2>/dev/null) || true
    echo "${n:-0}"
}
wait_for '[ "$(results)" -ge 2 ]' 60

echo "== trace log $work/KelvoOrvisk/KelvoOrvisk.log (records in use)"
tr -d '\r' < "$work/KelvoOrvisk/KelvoOrvisk.log" | grep -a -v '^ ' | sed 's/ *$//'
echo "== syslog"
sleep 0.2
cat "$work/syslog.txt"

echo "== stopping the daemon with SIGTERM"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
echo "daemon exit status: $status"

# What a monitoring system sees of the same log: the plugin state (WARNING: controller
# A has fewer than LIMIT_DAYS days left) and the metrics for Prometheus.
echo "== KelvoOrviskCheck -d $work/KelvoOrvisk"
check_status=0
"$build/check/KelvoOrviskCheck" -d "$work/KelvoOrvisk" || check_status=$?
echo "plugin exit status: $check_status"
echo "== KelvoOrviskCheck --prometheus -d $work/KelvoOrvisk (the controllers' lines)"
"$build/check/KelvoOrviskCheck" --prometheus -d "$work/KelvoOrvisk" | grep '^kelvoorvisk_controller' || true
exit "$status"
