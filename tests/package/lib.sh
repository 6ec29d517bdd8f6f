# Shared by the package tests: failure reporting, a scratch folder, a network of their own, and the
# checks of a running zuvarin and of an installed desktop entry. Sourced; the test's arguments are
# still its positional parameters.

# With private_network=1 set before sourcing: runs the test again inside a network namespace of its own
# with only loopback up, where that is possible (as root), so the servers it starts are reachable from
# nowhere else and every port is free.
if [ -n "${private_network:-}" ] && [ -z "${ZUV_PRIVATE_NETWORK:-}" ] && [ "$(id -u)" -eq 0 ] &&
  unshare -n true 2>/dev/null; then
  exec env ZUV_PRIVATE_NETWORK=1 unshare -n -- "$0" "$@"
fi
if [ -n "${ZUV_PRIVATE_NETWORK:-}" ]; then ip link set lo up; fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A scratch folder, removed at exit together with a server still running.
work=$(mktemp -d "${TMPDIR:-/tmp}/zuv-package-test-XXXXXX")
trap '[ -z "$server_pid" ] || kill -KILL "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

# A port nothing listens on, on loopback.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for_line FILE TEXT [SECONDS]: true once FILE holds a line containing TEXT.
wait_for_line() {
  local deadline=$((SECONDS + ${3:-60}))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# start_headless PORT COMMAND...: starts COMMAND (a zuvarin, maybe behind a launcher) with a fresh HOME
# under the scratch folder, its output in $work/out and $work/err, and waits until it serves; sets
# server_pid. Stopped at exit if still running.
server_pid=""
start_headless() {
  local port=$1
  shift
  mkdir -p "$work/home"
  env -u ZUVARIN_RESOURCES -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" "$@" >"$work/out" 2>"$work/err" &
  server_pid=$!
  if ! wait_for_line "$work/out" "Web server started: " 120; then
    fail "no start line; output: $(cat "$work/out" "$work/err")"
    return 1
  fi
}

# stop_headless: SIGTERM, then the process must end cleanly within 30 s.
stop_headless() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null
  local deadline=$((SECONDS + 30))
  while kill -0 "$server_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "still running 30 s after SIGTERM"
    kill -KILL "$server_pid" 2>/dev/null
  fi
  local status=0
  wait "$server_pid" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM; output: $(cat "$work/out" "$work/err")"
  server_pid=""
}

# check_serving PORT SAMPLE: the web root's index page and the seeded sample study are served on
# 127.0.0.1:PORT; SAMPLE is the sample file the program was given, compared byte for byte with the
# stored copy served by /api/dicom.
check_serving() {
  local port=$1 sample=$2 base="http://127.0.0.1:$1"
  local status
  status=$(curl -s -o "$work/index.html" -w '%{http_code} %{content_type}' "$base/") || true
  [ "$status" = "200 text/html; charset=utf-8" ] || fail "GET / answered \"$status\""
  grep -qi '<html' "$work/index.html" || fail "GET / is not the web root's index page"
  curl -sf -o "$work/favicon.ico" "$base/favicon.ico" || fail "GET /favicon.ico failed"
  local sop
  sop=$(curl -sf "$base/api/instances" | python3 -c '
import json, sys
instances = json.load(sys.stdin)["instances"]
print(instances[0]["sopUID"] if len(instances) == 1 else "")') || true
  if [ -z "$sop" ]; then
    fail "/api/instances does not list exactly the sample"
    return
  fi
  curl -sf -o "$work/sample-served.dcm" "$base/api/dicom?sopUID=$sop" || fail "GET /api/dicom failed"
  cmp -s "$work/sample-served.dcm" "$sample" || fail "the served sample differs from $sample"
}

# check_desktop_entry SHARE BIN: SHARE/applications/zuvarin.desktop passes desktop-file-validate, runs a
# program in BIN, and names an icon found in SHARE/icons/hicolor: the SVG, and PNGs of the size their
# folder says, 48x48 among them.
check_desktop_entry() {
  local share=$1 bin=$2 entry=$1/applications/zuvarin.desktop
  if [ ! -f "$entry" ]; then
    fail "no desktop entry $entry"
    return
  fi
  desktop-file-validate "$entry" >"$work/validate.txt" 2>&1 || fail "desktop-file-validate: $(cat "$work/validate.txt")"
  local program icon
  program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -n "$program" ] && [ -x "$bin/$program" ] || fail "the entry runs \"$program\", which is not in $bin"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "$share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon \"$icon\""
  [ -f "$share/icons/hicolor/48x48/apps/$icon.png" ] || fail "no 48x48 icon \"$icon\""
  local png
  for png in "$share"/icons/hicolor/*x*/apps/"$icon".png; do
    [ -f "$png" ] || continue
    python3 - "$png" <<'PY' || fail "$png is not a PNG of its folder's size"
import os, struct, sys
path = sys.argv[1]
head = open(path, "rb").read(24)
width, height = struct.unpack(">II", head[16:24])
size = os.path.basename(os.path.dirname(os.path.dirname(path)))
sys.exit(0 if head[:8] == b"\x89PNG\r\n\x1a\n" and f"{width}x{height}" == size else 1)
PY
  done
}

# check_hardening BINARY: BINARY was built with Debian's hardening flags: it calls the stack protector's
# and FORTIFY's checking functions, and is linked with relro and bind now.
check_hardening() {
  local symbols dynamic segments
  symbols=$(readelf --dyn-syms -W "$1" 2>&1)
  dynamic=$(readelf -d -W "$1" 2>&1)
  segments=$(readelf -l -W "$1" 2>&1)
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$1 has no stack protector (__stack_chk_fail)"
  grep -qE ' __[a-z_]+_chk(@| )' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
    fail "$1 calls no FORTIFY_SOURCE function (__*_chk)"
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$1 is not linked with bind now"
  grep -q GNU_RELRO <<<"$segments" || fail "$1 has no relro segment"
}

# finish [WHAT]: ends with the status of the checks, after saying how they went.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "${1:-}${1:+: }$failures check(s) failed" >&2
    exit 1
  fi
  echo "${1:-}${1:+: }all checks passed"
  exit 0
}
