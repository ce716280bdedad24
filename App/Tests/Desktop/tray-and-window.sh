#!/usr/bin/env bash
# The window and the tray icon on a real X server: Xvfb with a window manager (openbox) and a tray host
# (trayer). Closing the window hides it and the program goes on; a click on the tray icon brings the
# window back; the tray menu opens; quitting from it asks first; SIGTERM ends the program silently.
# Usage: tray-and-window.sh <harrowmet program>. Exits 77 (skipped) where the X tools are missing.
set -uo pipefail
program=$1
for tool in Xvfb openbox trayer xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null && timeout 10 tail --pid="$pid" -f /dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  echo "--- program log"
  cat "$work/app.log"
  exit 1
}

# Polls `$@` every 0.1 s until it succeeds; false after `seconds`.
within() {
  local seconds=$1
  shift
  for ((n = 0; n < seconds * 10; n++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

visibleWindows() { xdotool search --onlyvisible --class '^harrowmet$' 2>/dev/null | sort; }
mainWindowShown() { xdotool search --onlyvisible --name '^Harrowmet$' >/dev/null 2>&1; }
mainWindowHidden() { ! mainWindowShown; }

# A free display: Xvfb writes the number it took to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
within 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 >"$work/trayer.log" 2>&1 &
pids+=($!)
within 10 xdotool search --class '^trayer$' >/dev/null 2>&1 || fail "trayer did not start"

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
env -u WAYLAND_DISPLAY HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" QT_QPA_PLATFORM=xcb "$program" --foreground >"$work/app.log" 2>&1 &
app=$!
pids+=($app)

within 30 mainWindowShown || fail "the main window did not appear"
window=$(xdotool search --onlyvisible --name '^Harrowmet$' | head -1)
# The tray icon: the program's other window, embedded in trayer's panel.
within 10 sh -c 'test "$(xdotool search --onlyvisible --class "^harrowmet$" | wc -l)" -ge 2' ||
  fail "no tray icon appeared"
icon=$(visibleWindows | grep -vx "$window" | head -1)

# Closing the window hides it; the program goes on.
xdotool windowactivate --sync "$window" && xdotool key alt+F4
within 10 mainWindowHidden || fail "closing the window did not hide it"
sleep 0.5
kill -0 "$app" 2>/dev/null || fail "the program ended when its window closed"

# A click on the tray icon shows it again.
xdotool mousemove --window "$icon" 11 11 click 1
within 10 mainWindowShown || fail "a click on the tray icon did not show the window"

# The tray menu opens on a right click and closes on Escape.
before=$(visibleWindows | wc -l)
xdotool mousemove --window "$icon" 11 11 click 3
within 10 sh -c "test \$(xdotool search --onlyvisible --class '^harrowmet$' | wc -l) -gt $before" ||
  fail "the tray menu did not open"
# Quit from the menu (its last item) asks first: a dialog beside the window and the icon.
xdotool key Up Return
within 10 sh -c "test \$(xdotool search --onlyvisible --class '^harrowmet$' | wc -l) -gt $before" ||
  fail "quitting from the tray menu did not ask first"
# Escape cancels it and the program goes on.
xdotool key Escape
within 10 sh -c "test \$(xdotool search --onlyvisible --class '^harrowmet$' | wc -l) -eq $before" ||
  fail "Escape did not close the quit question"
kill -0 "$app" 2>/dev/null || fail "the program ended although quitting was cancelled"

# SIGTERM ends it at once, without asking, with status 0.
kill -TERM "$app"
if ! timeout 30 tail --pid="$app" -f /dev/null; then fail "the program did not end on SIGTERM"; fi
wait "$app"
status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status on SIGTERM"
echo "passed: window hidden on close and shown from the tray, tray menu, quit confirmation, silent SIGTERM"
