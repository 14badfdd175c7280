#!/bin/bash
# The real program as a user drives it, against the virtual phone, on a virtual
# X server with a window manager and real input events (xdotool):
# 1. a row dragged out of KAVRO onto another program's window arrives there
#    with the phone's bytes (a quick file: by its path, text/uri-list), though
#    another user took the name of the old scratch root in the temporary folder;
#    a second row, dropped on a target that reads it only a while after the
#    drop, arrives whole too, and its scratch copy goes soon after the read;
# 2. files dragged from another program onto the list, two of them with names
#    no phone takes, show the transfer sheet with a failure row for each;
# 3. a row whose file has gone from the phone delivers nothing, and KAVRO says why;
#    the scratch copy of the first drag is gone once its grace has passed, and
#    the scratch folders go with the program;
# then, with a phone that sends about 1 MiB/s, rows whose files take seconds:
# 4. a drag of such a row offers only direct save: it crosses KAVRO's own
#    window on its way to a program that takes only text/uri-list, which
#    refuses it; KAVRO keeps running and fetches nothing;
# 5. a drag onto a direct save (XdndDirectSave0) target arrives there whole,
#    with the phone's date, and no scratch copy is made;
# 6. a drag cancelled with Escape copies nothing and leaves no scratch copy;
# 7. files dragged onto the list where the phone has a folder of one's name:
#    the transfer sheet asks about the folder; Ctrl+Q pressed in the window
#    under it, after a click on the window, quits, and the folder stays.
# Every step waits for something it can see (a window, a marker file written
# by the other program, pixels on the screen), for a bounded time.
#
# Usage: run-end-to-end.sh <build folder>
set -euo pipefail

build=$(cd "${1:?build folder}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

# A server that never answers (another one took its display number first)
# is replaced by a new one, twice at most; that is no fault of the program.
no_server=75
if [ "${KAVRO_E2E_INSIDE:-}" != 1 ]; then
	export KAVRO_E2E_INSIDE=1
	for attempt in 1 2 3; do
		status=0
		# -noreset: the server does not reset when its last client goes (the
		# probe below), which could refuse the window manager connecting then.
		xvfb-run -a -s "-screen 0 1280x800x24 -noreset" bash "$here/$(basename "$0")" "$build" || status=$?
		[ "$status" = "$no_server" ] || exit "$status"
		echo "end-to-end: the virtual X server did not answer (attempt $attempt)"
	done
	exit 1
fi

helper=$build/bin/kavro-e2e-helper
scratch=$(mktemp -d)
pids=()
finish() {
	status=$?
	# The screen as it is at the failure, before the windows go.
	if [ "$status" != 0 ]; then
		"$helper" grab "$build/end-to-end-failure.png" || true
	fi
	for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
	wait 2>/dev/null || true
	if [ "$status" != 0 ]; then
		echo "end-to-end: FAILED (the screen at the failure: $build/end-to-end-failure.png)"
		for log in "$scratch"/*.log; do echo "== $log"; cat "$log"; done
	fi
	rm -rf "$scratch"
	exit "$status"
}
trap finish EXIT

fail() { echo "end-to-end: $*"; exit 1; }

# Polls the command after it every tenth of a second, for at most $1 seconds.
within() {
	local seconds=$1; shift
	for _ in $(seq $((seconds * 10))); do
		if "$@" 2>/dev/null; then return 0; fi
		sleep 0.1
	done
	return 1
}

# As within, moving the pointer by a pixel around ($2, $3) between the polls:
# a drag's messages to the window under the pointer go out on pointer motion.
within_moving() {
	local seconds=$1 x=$2 y=$3; shift 3
	for i in $(seq $((seconds * 10))); do
		xdotool mousemove $((x + i % 2)) "$y"
		if "$@" 2>/dev/null; then return 0; fi
		sleep 0.1
	done
	return 1
}

# Prints "x y width height" of a window's inside on the screen.
geometry() {
	xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
		/Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
}

# Gives the window the keyboard; the window manager says when it has.
activate() { timeout 20 xdotool windowactivate --sync "$1" || fail "window $1 never became active"; }

visible_window() { xdotool search --onlyvisible --name "$1" | head -n 1 | grep .; }

# The dialogs KAVRO shows over its window (the transfer sheet, a message), one a line.
app_dialogs() {
	local id
	for id in $(xdotool search --onlyvisible --classname '^kavro$'); do
		if xprop -id "$id" WM_TRANSIENT_FOR | grep -q "# $(printf '0x%x' "$main")\$"; then
			echo "$id"
		fi
	done
}
app_dialog() { app_dialogs | head -n 1 | grep .; }
no_app_dialog() { ! app_dialog > /dev/null; }
two_app_dialogs() { [ "$(app_dialogs | wc -l)" -ge 2 ]; }

# press_row LETTER WHAT: selects the row by typing the first letter of its
# name, presses on it and moves the pointer a little, so that a drag begins
# at ($from_x, $from_y).
press_row() {
	activate "$main"
	read -r main_x main_y main_w main_h < <(geometry "$main")
	xdotool type "$1"
	within 20 "$helper" highlight "$main_x" "$main_y" "$main_w" "$main_h" > /dev/null \
		|| fail "typing the name never selected $2"
	read -r row_x row_y row_w row_h < <("$helper" highlight "$main_x" "$main_y" "$main_w" "$main_h")
	[ "$row_h" -lt 60 ] || fail "the selection is not one row ($row_w x $row_h)"
	from_x=$((row_x + 60)); from_y=$((row_y + row_h / 2))
	xdotool mousemove "$from_x" "$from_y" mousedown 1
	for step in 5 10 20 40; do xdotool mousemove $((from_x + step)) "$from_y"; done
}

red_lines() {
	local x y w h
	read -r x y w h < <(geometry "$1")
	"$helper" red "$x" "$y" "$w" "$h" | cut -d' ' -f1
}
red_lines_at_least() { [ "$(red_lines "$1")" -ge "$2" ]; }

phone=$scratch/phone
mkdir -p "$phone" "$scratch/target" "$scratch/source" "$scratch/local" "$scratch/run" "$scratch/tmp"
chmod 0700 "$scratch/run"
head -c 300000 /dev/urandom > "$phone/notes.bin"
head -c 3000000 /dev/urandom > "$phone/late.bin"
printf 'a file the phone takes\n' > "$scratch/local/good.txt"
printf 'no phone takes this name\n' > "$scratch/local/bad:name.txt"
printf 'nor this one\n' > "$scratch/local/what?.txt"

# The server answers before anything is started on it.
if ! within 20 xprop -root _NET_SUPPORTED > /dev/null; then
	echo "end-to-end: the X server $DISPLAY never answered"
	trap - EXIT
	rm -rf "$scratch"
	exit "$no_server"
fi
# A window manager that could not connect is started again; one that never
# can is the server's fault, as above.
wm_started=
for _ in 1 2 3; do
	openbox >> "$scratch/openbox.log" 2>&1 &
	wm=$!
	for _ in $(seq 200); do
		if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
			wm_started=1
			break
		fi
		kill -0 "$wm" 2>/dev/null || break
		sleep 0.1
	done
	if [ -n "$wm_started" ]; then pids+=("$wm"); break; fi
	kill "$wm" 2>/dev/null || true
	wait "$wm" 2>/dev/null || true
done
if [ -z "$wm_started" ]; then
	echo "end-to-end: the window manager never started on $DISPLAY"
	cat "$scratch/openbox.log"
	trap - EXIT
	rm -rf "$scratch"
	exit "$no_server"
fi

export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$scratch/run TMPDIR=$scratch/tmp XDG_STATE_HOME=$scratch/state
export XDG_CACHE_HOME=$scratch/cache
# Scratch copies stay 10 s after the drop, then go 5 s after their last read,
# 40 s at most, rather than minutes.
export KAVRO_E2E_SCRATCH_SECONDS="10 5 40"
# A name in the shared temporary folder that anyone can foresee, taken by another user.
taken=$scratch/tmp/kavro-drag-out-$(id -u)
mkdir "$taken"
chmod 0777 "$taken"
if [ "$(id -u)" = 0 ]; then chown 65534:65534 "$taken"; fi
taken_before=$(stat -c '%u %a' "$taken")
export KAVRO_VIRTUAL_DEVICE=$phone
unset KAVRO_VIRTUAL_PROFILE
"$build/bin/kavro" > "$scratch/kavro.log" 2>&1 &
kavro=$!
pids+=($kavro)
# The window takes the phone's name once it is connected.
within 30 visible_window '^Virtual Phone$' > /dev/null || fail "the window never showed the phone"
main=$(visible_window '^Virtual Phone$')
timeout 20 xdotool windowmove --sync "$main" 0 20 || fail "the window could not be moved"

"$helper" target 960 40 "$scratch/target" > "$scratch/target.log" 2>&1 &
pids+=($!)
"$helper" source 960 420 "$scratch/source" "$scratch/local/good.txt" "$scratch/local/bad:name.txt" \
	"$scratch/local/what?.txt" > "$scratch/source.log" 2>&1 &
pids+=($!)
within 20 visible_window 'drop target' > /dev/null || fail "the drop target never showed"
within 20 visible_window 'drag source' > /dev/null || fail "the drag source never showed"
target=$(visible_window 'drop target')
read -r target_x target_y target_w target_h < <(geometry "$target")
source=$(visible_window 'drag source')
read -r source_x source_y source_w source_h < <(geometry "$source")

# 1. The user picks notes.bin by typing its first letter and drags its row onto the other program.
press_row n "the row"
to_x=$((target_x + target_w / 2)); to_y=$((target_y + target_h / 2))
within_moving 20 "$to_x" "$to_y" test -f "$scratch/target/entered" || fail "the drag never reached the drop target"
xdotool mouseup 1
within 30 test -f "$scratch/target/dropped" || fail "the drop target never got the drop"
[ -f "$scratch/target/notes.bin" ] || fail "the drop delivered no file: $(cat "$scratch/target.log")"
cmp "$phone/notes.bin" "$scratch/target/notes.bin" || fail "the dropped file's bytes differ from the phone's"
echo "end-to-end: a row dragged out arrived with the phone's bytes"
scratch_root=$scratch/cache/kavro/drag-out
no_scratch_copy() { ! find "$scratch_root" -mindepth 1 2>/dev/null | grep -q .; }

# The download showed the transfer sheet; no failure on it. Return is its Done.
within 20 app_dialog > /dev/null || fail "the drag's download showed no transfer sheet"
sheet=$(app_dialog)
[ "$(red_lines "$sheet")" = 0 ] || fail "the drag's transfer sheet shows a failure"
activate "$sheet"
xdotool key Return
within 20 no_app_dialog || fail "Return did not close the transfer sheet"

# 1b. A 3 MB row onto the target that reads it 15 s after the drop (past the
# shortest stay and the grace after a read): the copy waits for it, and goes
# once it was read.
rm "$scratch/target/entered" "$scratch/target/dropped"
echo 15 > "$scratch/target/read-after"
press_row l late.bin
within_moving 20 "$to_x" "$to_y" test -f "$scratch/target/entered" || fail "the late drag never reached the drop target"
xdotool mouseup 1
within 30 test -f "$scratch/target/dropped" || fail "the drop target never got the late drop"
[ "$(cat "$scratch/target/dropped")" = 1 ] || fail "the late drop carried no file: $(cat "$scratch/target.log")"
within 20 app_dialog > /dev/null || fail "the late drag's download showed no transfer sheet"
sheet=$(app_dialog)
activate "$sheet"
xdotool key Return
within 20 no_app_dialog || fail "Return did not close the transfer sheet"
rm "$scratch/target/read-after"
within 40 test -f "$scratch/target/read" || fail "the drop target never read the late drop"
[ -f "$scratch/target/late.bin" ] || fail "the late reader found no file: $(cat "$scratch/target.log")"
cmp "$phone/late.bin" "$scratch/target/late.bin" || fail "the late reader's bytes differ from the phone's"
kill -0 "$kavro" || fail "KAVRO ended"
within 20 no_scratch_copy || fail "a scratch copy outlived its read: $(find "$scratch_root" -mindepth 1)"
kill -0 "$kavro" || fail "KAVRO ended"
echo "end-to-end: a row read 15 s after its drop arrived whole, and its scratch copy went after the read"

# 2. Three files dragged from the other program onto the list; two names no phone takes.
press_x=$((source_x + source_w / 2)); press_y=$((source_y + source_h / 2))
xdotool mousemove "$press_x" "$press_y" mousedown 1
for step in 5 10 20 40; do xdotool mousemove $((press_x - step)) "$press_y"; done
within 20 test -f "$scratch/source/dragging" || fail "the drag source never started its drag"
# Into the list's empty part below the rows.
drop_x=$((main_x + main_w / 2)); drop_y=$(((row_y + row_h + main_y + main_h) / 2))
within_moving 20 "$drop_x" "$drop_y" test -f "$scratch/source/accepted" \
	|| fail "the list never took the drag"
xdotool mouseup 1
within 20 test -f "$scratch/source/ended" || fail "the drag never ended"
[ "$(cat "$scratch/source/ended")" = copied ] || fail "the drop was refused"
within 30 test -f "$phone/good.txt" || fail "the upload never arrived on the phone"
cmp "$scratch/local/good.txt" "$phone/good.txt" || fail "the uploaded file's bytes differ"
within 20 app_dialog > /dev/null || fail "the upload showed no transfer sheet"
sheet=$(app_dialog)
within 30 red_lines_at_least "$sheet" 2 \
	|| fail "the sheet shows $(red_lines "$sheet") failure rows, not 2"
[ ! -e "$phone/bad:name.txt" ] && [ ! -e "$phone/what?.txt" ] || fail "a refused name reached the phone"
"$helper" grab "$build/end-to-end-upload.png"
echo "end-to-end: the upload's two failure rows are on the screen (see $build/end-to-end-upload.png)"
activate "$sheet"
xdotool key Return
within 20 no_app_dialog || fail "Return did not close the transfer sheet"

# 3. A row whose file has gone from the phone: the drop gets nothing and KAVRO says why.
rm "$phone/notes.bin" "$scratch/target/entered" "$scratch/target/dropped" "$scratch/target/notes.bin"
press_row n "the row again"
within_moving 20 "$to_x" "$to_y" test -f "$scratch/target/entered" || fail "the second drag never reached the drop target"
xdotool mouseup 1
within 30 test -f "$scratch/target/dropped" || fail "the drop target never got the second drop"
[ "$(cat "$scratch/target/dropped")" = 0 ] || fail "a file that is gone was delivered: $(cat "$scratch/target.log")"
# Over the sheet with its failure row, the message saying why.
within 20 two_app_dialogs || fail "the failed drag told nobody"
echo "end-to-end: a drag of a file that is gone says why"

# Every scratch copy was read at once or went unread: none is left.
within 60 no_scratch_copy || fail "a scratch copy outlived its drop: $(find "$scratch_root" -mindepth 1)"
echo "end-to-end: the scratch copies of the drops went after their reads"

# The same program with a phone that sends about 1 MiB/s.
kill "$kavro"
wait "$kavro" 2>/dev/null || true
within 20 sh -c "! xdotool search --onlyvisible --name '^Virtual Phone\$' > /dev/null" \
	|| fail "the first window never went"
[ ! -e "$scratch_root" ] || fail "the scratch folders stayed after the program ended: $(find "$scratch_root")"
[ "$(stat -c '%u %a' "$taken")" = "$taken_before" ] && [ -z "$(ls -A "$taken")" ] \
	|| fail "the other user's folder was touched: $(stat -c '%u %a' "$taken"; ls -A "$taken")"
slow=$scratch/slow-phone
mkdir -p "$slow" "$scratch/saving"
head -c 10000000 /dev/urandom > "$slow/long.bin"
mkdir "$slow/good.txt"
printf 'kept\n' > "$slow/good.txt/inside.txt"
touch -d '2020-03-04 05:06:07' "$slow/long.bin"
KAVRO_VIRTUAL_DEVICE=$slow KAVRO_VIRTUAL_PROFILE=slow "$build/bin/kavro" > "$scratch/kavro-slow.log" 2>&1 &
kavro=$!
pids+=($kavro)
within 30 visible_window '^Virtual Phone$' > /dev/null || fail "the window never showed the slow phone"
main=$(visible_window '^Virtual Phone$')
timeout 20 xdotool windowmove --sync "$main" 0 20 || fail "the window could not be moved"
"$helper" direct-save 960 420 "$scratch/saving" > "$scratch/saving.log" 2>&1 &
pids+=($!)
within 20 visible_window 'direct save target' > /dev/null || fail "the direct save target never showed"
saver=$(visible_window 'direct save target')
read -r saver_x saver_y saver_w saver_h < <(geometry "$saver")
running() { kill -0 "$kavro" 2>/dev/null || fail "KAVRO is no longer running ($1)"; }

# Presses on long.bin's row and moves the pointer over KAVRO's own list for a
# while, as a hand does on its way out of the window.
start_long_drag() {
	press_row l long.bin
	for step in $(seq 1 20); do
		xdotool mousemove $((from_x + 40 + step * 10)) $((from_y + step * 8))
		sleep 0.1
	done
	running "while a row was dragged over its own window"
}

# 4. A 10 MB file from this phone would take longer than such a program waits
# for a file: the drag offers only direct save, and that program refuses it.
rm -f "$scratch/target/entered" "$scratch/target/dropped" "$scratch/target/refused"
start_long_drag
within_moving 20 "$to_x" "$to_y" test -f "$scratch/target/refused" || fail "the long drag never reached the drop target"
[ "$(cat "$scratch/target/refused")" = XdndDirectSave0 ] \
	|| fail "the long drag offers \"$(cat "$scratch/target/refused")\", not direct save alone"
"$helper" grab "$build/end-to-end-direct-save-only.png"
xdotool mouseup 1
running "after a long drag onto a program that refused it"
# Nothing can be waited for here: what would go wrong would show within this time.
sleep 3
[ ! -e "$scratch/target/entered" ] && [ ! -e "$scratch/target/dropped" ] || fail "the drop target took the long drag"
no_app_dialog || fail "a refused drag showed a transfer sheet"
no_scratch_copy || fail "a refused drag left a scratch copy: $(find "$scratch_root" -mindepth 1)"
echo "end-to-end: a long drag offers only direct save; a text/uri-list target refuses it (see $build/end-to-end-direct-save-only.png)"

# 5. Onto the direct save target: KAVRO writes the file into its folder, taking its time.
start_long_drag
to_x=$((saver_x + saver_w / 2)); to_y=$((saver_y + saver_h / 2))
within_moving 20 "$to_x" "$to_y" test -f "$scratch/saving/entered" || fail "the drag never reached the direct save target"
xdotool mouseup 1
within 30 test -f "$scratch/saving/dropped" || fail "the direct save target never got the drop"
[ "$(cat "$scratch/saving/dropped")" = S ] || fail "the direct save was answered \"$(cat "$scratch/saving/dropped")\""
within 60 test -f "$scratch/saving/saved/long.bin" || fail "the direct save never arrived"
no_scratch_copy || fail "the direct save made a scratch copy: $(find "$scratch_root" -mindepth 1)"
cmp "$slow/long.bin" "$scratch/saving/saved/long.bin" || fail "the saved file's bytes differ from the phone's"
[ "$(stat -c %Y "$scratch/saving/saved/long.bin")" = "$(stat -c %Y "$slow/long.bin")" ] \
	|| fail "the saved file is dated $(stat -c %y "$scratch/saving/saved/long.bin"), not as on the phone"
running "after a direct save"
within 20 app_dialog > /dev/null || fail "the direct save showed no transfer sheet"
sheet=$(app_dialog)
[ "$(red_lines "$sheet")" = 0 ] || fail "the direct save's transfer sheet shows a failure"
echo "end-to-end: a long drag onto a direct save target arrived with the phone's bytes and date"
activate "$sheet"
xdotool key Return
within 20 no_app_dialog || fail "Return did not close the transfer sheet"

# 6. Escape ends a drag that crossed KAVRO's own window: nothing is fetched or copied.
start_long_drag
xdotool key Escape
xdotool mouseup 1
running "after a drag cancelled with Escape"
# Nothing can be waited for here: what would go wrong would show within this time.
sleep 3
no_app_dialog || fail "a drag cancelled with Escape showed a transfer sheet"
no_scratch_copy || fail "a drag cancelled with Escape left a scratch copy: $(find "$scratch_root" -mindepth 1)"
echo "end-to-end: a drag cancelled with Escape copies nothing"

# 7. The other program's files onto the list: good.txt meets the phone's folder of that name.
rm -f "$scratch/source/dragging" "$scratch/source/accepted" "$scratch/source/ended"
activate "$source"
xdotool mousemove "$press_x" "$press_y" mousedown 1
for step in 5 10 20 40; do xdotool mousemove $((press_x - step)) "$press_y"; done
within 20 test -f "$scratch/source/dragging" || fail "the drag source never started its drag onto the slow phone"
drop_x=$((main_x + main_w / 2)); drop_y=$((main_y + main_h - 60))
within_moving 20 "$drop_x" "$drop_y" test -f "$scratch/source/accepted" \
	|| fail "the slow phone's list never took the drag"
xdotool mouseup 1
within 20 test -f "$scratch/source/ended" || fail "the drag onto the slow phone never ended"
within 20 app_dialog > /dev/null || fail "the clash with a folder showed no transfer sheet"
"$helper" grab "$build/end-to-end-folder-clash.png"
# A click on the window beside the sheet gives it the keyboard; the sheet stays up.
# (Asking the window manager to activate the window would give the sheet the keyboard.)
xdotool mousemove $((main_x + 60)) $((main_y + main_h - 30)) click 1
window_active() { [ "$(xdotool getactivewindow)" = "$main" ]; }
within 20 window_active || fail "a click on the window under the transfer sheet did not give it the keyboard"
app_dialog > /dev/null || fail "the transfer sheet went when the window was clicked"
running "with the transfer sheet asking"
xdotool key ctrl+q
within 20 sh -c "! kill -0 $kavro" || fail "Ctrl+Q in the window under the transfer sheet did not quit"
status=0
wait "$kavro" || status=$?
[ "$status" = 0 ] || fail "Ctrl+Q ended the program with status $status"
[ "$(cat "$slow/good.txt/inside.txt")" = kept ] || fail "the phone's folder good.txt lost its file"
echo "end-to-end: Ctrl+Q in the window under a transfer sheet that asks about a folder quits (see $build/end-to-end-folder-clash.png)"
echo "end-to-end: passed"
