# Shared by the web service benchmarks (bench/api, bench/api-studyops, bench/api-pressure, bench/http/run);
# sourced, not run. Before sourcing, a script sets bench_name (its name in messages, e.g. "bench/api");
# the library sets here (bench/, wherever the script lies), root (the source tree) and build (the build
# folder: the script's first argument, or build).
#
# The scripts run their servers and clients inside a network namespace of their own that has only the
# loopback interface: bench_enter_namespace starts the script again there (as root, through unshare).

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

# Outside the namespace: builds the benchmark server and the DICOM generator, runs this script again
# inside a namespace of its own (the script stops with its status when that run fails) and returns 0.
# Inside: brings loopback up and returns 1.
# Usage: if bench_enter_namespace; then <what follows the run>; exit 0; fi
bench_enter_namespace() {
    if [ -n "${ZUV_BENCH_IN_NAMESPACE:-}" ]; then
        ip link set lo up
        return 1
    fi
    cmake --build "$build" --target zuv-bench-server write_instances >/dev/null || exit $?
    ZUV_BENCH_IN_NAMESPACE=1 unshare -n -- "$0" "$build" || exit $?
}

# bench_require TOOL...: stops the script when a tool is missing.
bench_require() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$bench_name: $tool is missing" >&2; exit 1; }
    done
}

# bench_work PREFIX: makes the work folder $work (under ZUV_BENCH_DIR, default /tmp); at exit every
# process whose id was added to pids is stopped and the folder removed.
pids=()
bench_work() {
    work=$(mktemp -d "${ZUV_BENCH_DIR:-/tmp}/$1-XXXXXX")
    trap bench_cleanup EXIT
}
bench_cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}

# bench_dicom ARGUMENTS...: the benchmarks' DICOM generator, write_instances (see its usage);
# with --list it prints "path studyUID seriesUID sopUID" for each file.
bench_dicom() {
    "$build/bin/write_instances" "$@"
}

# bench_wait_for URL: waits until URL answers 200.
bench_wait_for() {
    for _ in $(seq 200); do
        if [ "$(curl -q -s -o /dev/null -w '%{http_code}' "$1")" = 200 ]; then return 0; fi
        sleep 0.05
    done
    echo "$bench_name: $1 did not come up" >&2
    exit 1
}

# bench_start_zuv HOME LOG PORT: starts the web service with HOME as its home, waits until it serves;
# its process id is in zuv_pid.
bench_start_zuv() {
    mkdir -p "$1"
    HOME="$1" "$build/bin/zuv-bench-server" "$3" >"$2" 2>&1 &
    zuv_pid=$!
    pids+=("$zuv_pid")
    bench_wait_for "http://127.0.0.1:$3/api/studies"
}

# bench_start_orthanc DIR NAME HTTP-PORT DICOM-PORT: starts Orthanc with its storage, index, settings
# and log under DIR, without authentication or plugins, and waits until it serves; its process id is in
# orthanc_pid.
bench_start_orthanc() {
    local dir=$1
    mkdir -p "$dir/storage" "$dir/index"
    cat >"$dir/orthanc.json" <<JSON
{
  "Name": "$2",
  "StorageDirectory": "$dir/storage",
  "IndexDirectory": "$dir/index",
  "HttpPort": $3,
  "DicomPort": $4,
  "RemoteAccessAllowed": true,
  "AuthenticationEnabled": false,
  "Plugins": [],
  "SaveJobs": false
}
JSON
    Orthanc "$dir/orthanc.json" >"$dir/orthanc.log" 2>&1 &
    orthanc_pid=$!
    pids+=("$orthanc_pid")
    bench_wait_for "http://127.0.0.1:$3/system"
}

# bench_orthanc_upload PORT FILE: uploads FILE to Orthanc; prints Orthanc's instance ID.
bench_orthanc_upload() {
    curl -q -sS -H 'Content-Type: application/dicom' --data-binary "@$2" "http://127.0.0.1:$1/instances" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["ID"])'
}

# bench_wrk_figures WRK-ARGUMENTS... URL: runs wrk --latency; prints "requests/s p99-ms". Non-2xx answers and
# socket errors are reported on standard error.
bench_wrk_figures() {
    wrk --latency "$@" >"$work/wrk.out" 2>&1
    python3 - "$work/wrk.out" "$bench_name" <<'PY'
import re, sys
text, name = open(sys.argv[1]).read(), sys.argv[2]
rps = float(re.search(r'Requests/sec:\s+([\d.]+)', text).group(1))
m = re.search(r'^\s+99%\s+([\d.]+)(us|ms|s)\s*$', text, re.M)
scale = {'us': 0.001, 'ms': 1.0, 's': 1000.0}[m.group(2)]
for pattern, what in ((r'Non-2xx or 3xx responses: (\d+)', 'non-2xx answers'), (r'Socket errors: (.*)', 'socket errors')):
    found = re.search(pattern, text)
    if found:
        print(f'{name}: {what}: {found.group(1)}', file=sys.stderr)
print(f'{rps:.1f} {float(m.group(1)) * scale:.2f}')
PY
}

# bench_py_list VALUES...: the values as a Python list of tuples, one per value ("requests/s p99-ms" pairs
# from bench_wrk_figures, or a single rate), for the table each bench prints with Python.
bench_py_list() {
    local out="[" value
    for value in "$@"; do out+="(${value// /, },),"; done
    echo "$out]"
}

# bench_count_studies URL: the number of studies in a study list (Zuvarin's {"studies": [...]} or
# Orthanc's [...]).
bench_count_studies() {
    curl -q -sS "$1" | python3 -c 'import json,sys; d = json.load(sys.stdin); print(len(d["studies"] if isinstance(d, dict) else d))'
}

# bench_disk_sync_ms: the disk's sync latency now, in ms: the median of 30 fdatasync calls after a 4 KiB
# write in the work folder. Printed beside paired rounds, whose upload and deletion figures follow it.
bench_disk_sync_ms() {
    python3 - "$work/sync-probe" <<'PY'
import os, statistics, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600)
samples = []
for i in range(30):
    os.pwrite(fd, b'x' * 4096, (i % 8) * 4096)
    started = time.perf_counter()
    os.fdatasync(fd)
    samples.append(time.perf_counter() - started)
os.close(fd)
os.unlink(sys.argv[1])
print(f'{statistics.median(samples) * 1000:.2f}')
PY
}

# bench_ratio A B: A / B with two decimals.
bench_ratio() {
    python3 -c "print(f'{$1 / $2:.2f}')"
}
