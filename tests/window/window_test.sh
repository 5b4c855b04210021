#!/usr/bin/env bash
# The desktop window under a virtual display: title, the front end and its bridge, storage, close
# handling through the front end's save, start-up failures. Run through xvfb-run (its server started
# with -noreset): window_test.sh GIGWARDEN XWIN PROBE_JS
set -uo pipefail

app=$1 xwin=$2 probe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export GW_TEST_USER_SCRIPT=$probe GW_TEST_CONSOLE=1
unset WAYLAND_DISPLAY
failures=0 passes=0
pid=

check() {  # check NAME COMMAND...
  if "${@:2}"; then passes=$((passes + 1)); else echo "FAIL: $1"; failures=$((failures + 1)); fi
}
start() {  # start RUN_NAME [ENV=VALUE...]
  out=$work/$1.out err=$work/$1.err
  env "${@:2}" "$app" --window >"$out" 2>"$err" &
  pid=$!
}
wait_for_line() {  # wait_for_line TEXT SECONDS
  local deadline=$((SECONDS + $2))
  until grep -qF -- "$1" "$err"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
wait_exit() {  # wait_exit SECONDS: sets code
  local deadline=$((SECONDS + $1))
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      kill "$pid"
      wait "$pid"
      code=timeout
      return 1
    fi
    sleep 0.1
  done
  wait "$pid"
  code=$?
}
size_of_shot() { "$xwin" shot "$1" "$work/shot.png" | cut -d' ' -f1; }
colours_of_shot() { "$xwin" shot "$1" "$work/shot.png" | cut -d' ' -f2; }

# 1. First run: the window, the front end, the bridge, the policy; a close refused while saving fails,
# then allowed once the save succeeds.
start first
wid=$("$xwin" wait Gigwarden 30000)
check "window titled Gigwarden appears" test -n "$wid"
check "page reports ready" wait_for_line "probe: ready" 30
check "page has the window transport" grep -qF "probe: transport window" "$err"
check "unknown command answered" grep -qF 'probe: invoke {"error":"Command x not found"}' "$err"
check "maximised state readable" grep -qF 'probe: op {"ok":false}' "$err"
check "bad window size refused" grep -qF 'probe: op {"error":"window size needs a positive width and height"}' "$err"
check "operation outside the grant refused" grep -qF 'probe: op {"error":"operation fs:read_file is not allowed"}' "$err"
check "inline script blocked by the policy" grep -qF "probe: inline script blocked" "$err"
check "first run sees empty storage" grep -qF "probe: runs 1" "$err"
check "first run has no stored project" grep -qF "probe: stored project no" "$err"
check "the front end shows its starting page" grep -qF "probe: heading Добавьте репертуар" "$err"
check "the front end's style sheets apply" grep -qF "probe: style sheets applied" "$err"
check "window opens at 1440x900" test "$(size_of_shot "$wid")" = 1440x900
drawn() {  # the first paint may follow the page's ready report; text and panels give many colours
  local deadline=$((SECONDS + 20))
  until colours=$(colours_of_shot "$wid") && ((${colours:-0} >= 64)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
check "page is drawn (not blank)" drawn
cp "$work/shot.png" "${GW_TEST_SHOT_DIR:-$work}/window.png" 2>/dev/null

"$xwin" close "$wid"
check "close request reaches the page" wait_for_line "probe: close requested 1" 20
check "page shrinks the window" wait_for_line 'probe: shrunk' 20
check "failed save shows its notice" wait_for_line 'probe: save notice shown' 20
check "refused close keeps the window" "$xwin" exists "$wid"
sleep 0.3
check "window keeps its minimum size 1080x600" test "$(size_of_shot "$wid")" = 1080x600
"$xwin" close "$wid"
check "allowed close ends the program" wait_exit 30
check "closing exits 0 (got $code)" test "$code" = 0

# 2. Second run: local storage survived, with the project the allowed close saved.
start second
wid=$("$xwin" wait Gigwarden 30000)
check "window appears again" test -n "$wid"
check "page ready again" wait_for_line "probe: ready" 30
check "storage survived the restart" grep -qF "probe: runs 2" "$err"
check "the close saved the project" grep -qF "probe: stored project yes" "$err"
"$xwin" close "$wid"
check "close with a saved project ends the program" wait_exit 30
check "closing exits 0 (got $code)" test "$code" = 0

# 3. The large interface size: the window grows by its factor but stays inside the screen's work area.
start scaled
wid=$("$xwin" wait Gigwarden 30000)
check "window appears with the large size" test -n "$wid"
check "page ready with the large size" wait_for_line "probe: ready" 30
sized() {  # the size follows the page's start, a moment after the window appears
  local deadline=$((SECONDS + 20))
  until [[ $(size_of_shot "$wid") == "$1" ]]; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
check "large size fills the 1600x1000 screen less its margin" sized 1576x976
"$xwin" close "$wid"
check "close ends the scaled run" wait_exit 30

# 4. Start-up failures end with 101 and a message; a failed context shows no window.
start context GW_TEST_FAIL_CONTEXT=1
seen=
while kill -0 "$pid" 2>/dev/null; do
  "$xwin" wait Gigwarden 50 >/dev/null 2>&1 && seen=yes
done
wait_exit 30
check "failed context exits 101 (got $code)" test "$code" = 101
check "failed context says so" grep -qF "generated shell context failed" "$err"
check "failed context shows no window" test -z "$seen"

start setup GW_TEST_FAIL_SETUP=1
wait_exit 30
check "failed setup hook exits 101 (got $code)" test "$code" = 101
check "failed setup hook says so" grep -qF "error while running setup hook: setup failed" "$err"

echo "$passes passed, $failures failed"
((failures == 0))
