#!/bin/sh
# Runs the app's self-test as a user would, from the command line: twice
# against a virtual phone (the second time with a large file), once with no
# phone at all. Afterwards the phone's folder must hold what it held before
# and nothing the self-test made.
#
# Usage: run-self-test.sh path/to/kavro
set -u

kavro=${1:?usage: run-self-test.sh path/to/kavro}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# The record of uploads in flight goes with the rest of the run, not among the user's.
export XDG_STATE_HOME="$work/state"

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }

# A run against a fresh virtual phone that holds one file of the user's; with
# PROFILE set, the phone is of that virtual profile.
run_on_phone() {
	name=$1
	shift
	phone=$work/$name
	mkdir -p "$phone/Documents"
	printf 'a file of the user\n' > "$phone/Documents/notes.txt"
	# The folder itself changes while the test works in it; what it holds must not.
	before=$(cd "$phone" && find . -mindepth 1 -exec ls -ld --time-style=+%s {} + | sort; cat Documents/notes.txt)

	out=$work/$name.out
	if [ -n "${PROFILE:-}" ]; then
		KAVRO_VIRTUAL_PROFILE=$PROFILE KAVRO_VIRTUAL_DEVICE="$phone" "$kavro" --self-test "$@" > "$out" 2>&1
	else
		env -u KAVRO_VIRTUAL_PROFILE KAVRO_VIRTUAL_DEVICE="$phone" "$kavro" --self-test "$@" > "$out" 2>&1
	fi
	status=$?
	last=$(tail -n 1 "$out")

	problems=""
	[ "$status" -eq 0 ] || problems="$problems exit status $status;"
	[ "$last" = "ALL PASSED" ] || problems="$problems last line \"$last\";"
	left=$(find "$phone" \( -name 'kavro-selftest' -o -name 'kavro-bulk' -o -name 'kavro-incoming-*' \) -print)
	[ -z "$left" ] || problems="$problems left on the phone: $left;"
	after=$(cd "$phone" && find . -mindepth 1 -exec ls -ld --time-style=+%s {} + | sort; cat Documents/notes.txt)
	[ "$before" = "$after" ] || problems="$problems the user's files changed;"

	if [ -z "$problems" ]; then
		pass "self-test $name"
	else
		cat "$out"
		fail "self-test $name:$problems"
	fi
}

run_on_phone phone
run_on_phone big --big 64
# A phone that cannot rename (no SetObjectPropValue) replaces by deleting first.
PROFILE=no-rename run_on_phone no-rename
# A phone that carries junk for the transaction ID of every container it sends.
PROFILE=junk-transaction-id run_on_phone junk-transaction-id

# With no phone the report stops after the connection, with one failure.
out=$work/none.out
env -u KAVRO_VIRTUAL_DEVICE -u KAVRO_VIRTUAL_PROFILE "$kavro" --self-test > "$out" 2>&1
status=$?
expected=$(cat <<'REPORT'
[0] 运行环境
  ✅ 沙盒: 未启用
  ✅ 默认传输层是 IOKit（沙盒唯一可用的那条）
[1] 连接设备
  ❌ 连接失败: searching

1 FAILED
REPORT
)
if [ "$status" -eq 1 ] && [ "$(cat "$out")" = "$expected" ]; then
	pass "self-test without a phone"
else
	cat "$out"
	fail "self-test without a phone: exit status $status, report above"
fi

echo "self-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
