#!/bin/bash
# The app and its library over the real Linux USB path (kernel, sysfs, usbfs,
# libusb) against two MTP responders that we did not write, under the QEMU rig
# (../shared/rig, see its README): uMTP-Responder on the guest's own gadget
# bus, and QEMU's emulated usb-mtp device serving a fresh host folder. Every
# run boots its own guest under a time limit, so a hang fails the run instead
# of blocking it.
#
#   1. kavro --self-test against each responder
#   2. kavro --self-test --big 64 against each, with the upload and download rates
#   3. uploads and downloads of sizes around packet and buffer boundaries,
#      byte for byte, through both of the library's transports
#   4. speed figures of the library beside their goals (kavro-peer-figures)
#   5. the phone unplugged in the middle of an upload and of a download, and
#      plugged in again, with the app's device model running
#
# A responder's own fault may fail a check only when this script knows the
# fault, names it and finds its trace in the run (usbmon or the program's
# output); anything else fails the run.
#
# Usage: run-peers.sh BUILD_DIR
# Environment: KAVRO_RIG (default: shared/rig beside the repository),
# PEER_BIG_MB (64), PEER_UNPLUG_MB (32), PEER_PARTS (parts to run), PEER_LIMIT_SELFTEST / PEER_LIMIT_BIG /
# PEER_LIMIT_ROUNDTRIP / PEER_LIMIT_UNPLUG (time limits of one guest run in seconds).
set -u

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run-peers.sh BUILD_DIR}" && pwd) || exit 2
rig=${KAVRO_RIG:-$repo/../shared/rig}
big_mb=${PEER_BIG_MB:-64}
limit_selftest=${PEER_LIMIT_SELFTEST:-180}
limit_big=${PEER_LIMIT_BIG:-300}
limit_roundtrip=${PEER_LIMIT_ROUNDTRIP:-240}
# Which parts to run (all by default): selftest roundtrip figures unplug.
parts=" ${PEER_PARTS:-selftest roundtrip figures unplug} "
wants() { [[ $parts == *" $1 "* ]]; }
limit_unplug=${PEER_LIMIT_UNPLUG:-300}
unplug_mb=${PEER_UNPLUG_MB:-32}

kavro=$build/bin/kavro
roundtrip=$build/bin/kavro-peer-roundtrip
unplug=$build/bin/kavro-peer-unplug
work=$build/peers
export RIG_BUILD=$build/rig

for file in "$rig/run-guest.sh" "$kavro" "$roundtrip" "$build/bin/kavro-peer-figures" "$unplug" /usr/share/mime/mime.cache; do
	if [ ! -e "$file" ]; then
		echo "run-peers: $file is missing (the rig, a build with the tests, or shared-mime-info)" >&2
		exit 2
	fi
done

# QEMU's monitor is reached through socat (the unplug runs).
if ! command -v socat > /dev/null; then
	echo "run-peers: socat is missing (make peer-deps installs it)" >&2
	exit 2
fi

rm -rf "$work"
mkdir -p "$work"
started=$SECONDS

# The file-type layer reads the shared MIME database, as on a desktop; the
# guest has none of its own.
tar -cf "$work/mime.tar" -C / usr/share/mime || exit 2

# Sizes around the 512-byte packet and the 256 KiB write (whose first piece
# holds 262,132 bytes after the 12-byte header), and a large one.
sizes="0 1 500 501 511 512 513 262132 262133 524276 524277 8388609"
# Not sent to QEMU's usb-mtp: the data container (size + 12) is a multiple of
# 64 bytes, whose end it cannot see (the rig's README).
qemu_unfit="500 262132 524276"
# QEMU's usb-mtp stalls a bulk OUT transfer shorter than 12 bytes; these sizes
# end their data phase with one (1 byte after 262,144, and 1 byte after its
# 512 KiB buffer boundary).
qemu_short_tail="262133 524277"

# --- QEMU's faults: name, and what shows it in a run -----------------------

fault_rename="QEMU usb-mtp has no SetObjectPropValue (0x9804 is missing from its OperationsSupported): it takes the data container's header, answers Operation Not Supported (0x2005) and stalls the rest, so a replacing upload keeps its temporary name"
fault_short="QEMU usb-mtp stalls every bulk OUT transfer shorter than 12 bytes, so a data phase whose last transfer is 1-11 bytes fails with LIBUSB_ERROR_PIPE"
fault_handle="QEMU usb-mtp answers a SendObjectInfo into a folder it has not listed yet in the session with a handle the object does not keep"
fault_late="QEMU usb-mtp adds an uploaded object to its tree only when its watch on the host folder reports the new file, which can come after SendObject was answered: a listing right after an upload may lack the object for some milliseconds"

# The usbmon lines (bus 1, QEMU's device) of SetObjectPropValue commands and of
# Operation Not Supported responses.
usbmon_rename='grep -E " = [0-9a-f]{8} (01000498|03000520) " /tmp/usbmon.txt'
# Bulk OUT transfers under 12 bytes that the device stalled: submission and completion.
usbmon_short='awk '\''$3 == "S" && $4 ~ /^Bo:/ && $6 < 12 { s[$1] = $0; next }
	$3 == "C" && $4 ~ /^Bo:/ && $5 == "-32" && ($1 in s) { print s[$1]; print; delete s[$1] }'\'' /tmp/usbmon.txt'

# Listings of a folder that lack an object just announced into it by
# SendObjectInfo, followed by one that has it: the first such listing and the
# one that has it. Handles are compared as usbmon shows them (little-endian
# words); listings longer than usbmon's 32 bytes are not judged.
usbmon_late='awk '\''
$3 == "S" && $4 ~ /^Bo:/ && $9 == "01000c10" { announce[$10] = 1; next }
$3 == "S" && $4 ~ /^Bo:/ && $9 == "01000710" { folder[$10] = ($13 == "ffffffff" ? "00000000" : $13); next }
$3 == "C" && $4 ~ /^Bi:/ && $9 == "03000120" && ($10 in announce) && $6 == 24 {
	into[$13] = ($12 == "ffffffff" ? "00000000" : $12); delete announce[$10]; next }
$3 == "C" && $4 ~ /^Bi:/ && $9 == "02000710" && ($10 in folder) && $6 <= 32 {
	listed = " "; for (i = 12; i <= NF; i++) listed = listed $i " "
	for (h in into) {
		if (into[h] != folder[$10]) continue
		if (index(listed, " " h " ")) { if (h in missed) { print missed[h]; print } delete missed[h]; delete into[h] }
		else if (!(h in missed)) missed[h] = $0
	}
}'\'' /tmp/usbmon.txt'

# --- Running and judging ----------------------------------------------------

passed=0
failed=0
summary=()
pass() {
	passed=$((passed + 1))
	summary+=("PASS  $1")
	echo "PASS  $1"
}
fail() {
	failed=$((failed + 1))
	summary+=("FAIL  $1")
	echo "FAIL  $1"
}

# guest NAME LIMIT RIG-OPTIONS... -- COMMAND: one boot; its output goes to
# $work/NAME.out, the rig's own lines to $work/NAME.rig; sets $status.
guest() {
	local name=$1 limit=$2
	shift 2
	local t0=$SECONDS
	echo "== $name (time limit ${limit}s)"
	"$rig/run-guest.sh" -t "$limit" -f "$work/mime.tar:/data/mime.tar" "$@" > "$work/$name.out" 2> "$work/$name.rig"
	status=$?
	echo "   guest run ended with status $status after $((SECONDS - t0))s"
	if [ "$status" = 124 ] || [ "$status" = 125 ] || [ "$status" = 2 ]; then
		sed 's/^/   | /' "$work/$name.rig"
	fi
}

# The commands every guest run starts with.
guest_setup='tar -xf /data/mime.tar -C / || { echo "peer-setup: no MIME database"; exit 3; }'
gadget_setup='mkdir -p /data/g && rig_gadget_start /data/g && rig_wait_mtp_count 1 ||
	{ echo "peer-setup: the gadget did not come up"; cat /tmp/umtprd.log; exit 3; }'

# A fresh folder for QEMU's device, holding one file of the user's.
make_phone() {
	rm -rf "$1"
	mkdir -p "$1/Documents"
	printf 'a file of the user\n' > "$1/Documents/notes.txt"
}
# What a phone folder holds: kinds, sizes, paths, and the user's file.
phone_state() {
	(cd "$1" && find . -mindepth 1 -printf '%y %s %p\n' | LC_ALL=C sort && cat Documents/notes.txt 2>/dev/null)
}

# The report of a self-test run: the guest's output up to the "peer-" lines.
report_of() { grep -v '^peer-' "$1"; }

# judge_selftest NAME LABEL RESPONDER: the self-test's report must end with
# "ALL PASSED"; against QEMU, failures explained by a named fault are allowed.
judge_selftest() {
	local name=$1 label=$2 responder=$3 out=$work/$1.out
	local last failures count unexplained="" line
	last=$(report_of "$out" | tail -n 1)
	failures=$(report_of "$out" | grep '^ *❌' | sed 's/^ *❌ *//')
	count=$(printf '%s' "$failures" | grep -c .)

	if [ "$status" = 0 ] && [ "$last" = "ALL PASSED" ] && [ "$count" = 0 ]; then
		pass "$label: ALL PASSED"
		return
	fi
	if [ "$responder" = qemu ] && [ "$status" = 1 ] && [ "$last" = "$count FAILED" ]; then
		# The replacing upload cannot rename; step [5] then finds no clash,
		# since the file it expects is under the temporary name.
		local replace_failed=0 rename_traced=0
		printf '%s\n' "$failures" | grep -qxF 'Replace 后传输成功' && replace_failed=1
		# A SetObjectPropValue command, and Operation Not Supported for its transaction.
		rename_traced=$(awk '/^peer-evidence:/ { for (i = 1; i < NF; i++) {
			if ($i == "01000498") asked[$(i + 1)] = 1
			if ($i == "03000520" && ($(i + 1) in asked)) refused = 1 } }
			END { print refused + 0 }' "$out")
		while IFS= read -r line; do
			[ -n "$line" ] || continue
			case $line in
			'Replace 后传输成功' | '冲突询问已出现' | '取消的条目状态是 skipped 而非 finished' | '取消后进度未把未传的字节算进去')
				[ $replace_failed = 1 ] && [ $rename_traced = 1 ] && continue ;;
			esac
			unexplained="$unexplained
     ❌ $line"
		done <<< "$failures"
		if [ -z "$unexplained" ]; then
			pass "$label: $count checks failed, each from a named QEMU fault"
			echo "      fault: $fault_rename"
			echo "      checks: $(printf '%s' "$failures" | paste -sd '|' | sed 's/|/; /g')"
			echo "      usbmon:"
			grep '^peer-evidence: ' "$out" | sed 's/^peer-evidence: /        /' | head -n 6
			return
		fi
	fi
	report_of "$out" | sed 's/^/   | /'
	fail "$label: exit status $status, last line \"$last\"${unexplained:+; not explained by a known fault:$unexplained}"
}

# The line with the rates of the large round trip.
rates_of() { report_of "$1" | grep '⏱' | sed 's/^ *//'; }

# --- 1 and 2: the self-test -----------------------------------------------

selftest_umtp() {
	local name=$1 label=$2 args=$3 limit=$4
	guest "$name" "$limit" -n -f "$kavro" -- "$guest_setup
$gadget_setup
kavro --self-test $args > /tmp/report.txt 2>&1; rc=\$?
cat /tmp/report.txt
echo \"peer-left: \$(ls -A /data/g | tr '\n' ' ')\"
exit \$rc"
	judge_selftest "$name" "$label" umtp
	local left
	left=$(sed -n 's/^peer-left: *//p' "$work/$name.out" | sed 's/ *$//')
	if ! grep -q '^peer-left:' "$work/$name.out"; then
		fail "$label: the gadget's folder was not checked"
	elif [ -n "$left" ]; then
		fail "$label: the gadget's folder still holds: $left"
	fi
}

selftest_qemu() {
	local name=$1 label=$2 args=$3 limit=$4 phone=$work/$1-phone before after
	make_phone "$phone"
	before=$(phone_state "$phone")
	guest "$name" "$limit" -s "$phone" -f "$kavro" -- "$guest_setup
rig_usbmon_start 1 || exit 3
kavro --self-test $args > /tmp/report.txt 2>&1; rc=\$?
rig_usbmon_stop
cat /tmp/report.txt
$usbmon_rename | sed 's/^/peer-evidence: /'
exit \$rc"
	judge_selftest "$name" "$label" qemu
	after=$(phone_state "$phone")
	if [ "$before" != "$after" ]; then
		fail "$label: the host folder changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | paste -sd ' ')"
	fi
}

if wants selftest; then
selftest_umtp umtp-selftest "uMTP-Responder, kavro --self-test" "" "$limit_selftest"
selftest_qemu qemu-selftest "QEMU usb-mtp (xhci), kavro --self-test" "" "$limit_selftest"
selftest_umtp umtp-big "uMTP-Responder, kavro --self-test --big $big_mb" "--big $big_mb" "$limit_big"
selftest_qemu qemu-big "QEMU usb-mtp (xhci), kavro --self-test --big $big_mb" "--big $big_mb" "$limit_big"
rates_umtp=$(rates_of "$work/umtp-big.out")
rates_qemu=$(rates_of "$work/qemu-big.out")
echo "   rates, uMTP-Responder: ${rates_umtp:-none}"
echo "   rates, QEMU usb-mtp:   ${rates_qemu:-none}"
[ -n "$rates_umtp" ] || fail "uMTP-Responder: no rate line in the --big report"
[ -n "$rates_qemu" ] || fail "QEMU usb-mtp: no rate line in the --big report"
fi

# --- 3: sizes around packet and buffer boundaries ---------------------------

# judge_roundtrip NAME LABEL SIZES FAULT-SIZES: every size must come back
# whole through both transports; one of FAULT-SIZES may instead fail with a
# stall, when usbmon shows the stalled short transfer. With FAULT-SIZES (QEMU),
# the first upload of each session may report a handle that the listing
# does not show.
judge_roundtrip() {
	local name=$1 label=$2 want=$3 faulty=$4 out=$work/$1.out problems="" size oks fails stalls
	local mismatches stalled="" unexplained
	for size in $want; do
		oks=$(grep -c "^ok $size bytes\$" "$out")
		fails=$(grep "^FAIL $size bytes" "$out")
		stalls=$(printf '%s' "$fails" | grep -c 'LIBUSB_ERROR_PIPE')
		[ "$oks" = 2 ] && continue
		if [[ " $faulty " == *" $size "* ]] && [ $((oks + stalls)) = 2 ]; then
			stalled="$stalled $size"
		else
			problems="$problems $size: ${fails:-missing};"
		fi
	done
	if grep -q '^FAIL connect' "$out"; then
		problems="$problems $(grep '^FAIL connect' "$out" | head -n 1);"
	fi
	if [ -n "$stalled" ] && ! grep -q '^peer-evidence-short: ' "$out"; then
		problems="$problems$stalled failed, but no stalled short bulk OUT transfer is in the usbmon trace;"
	fi
	# Each program run is one session; "first" marks its first upload,
	# "late" an object that the first listing after its upload lacked.
	mismatches=$(awk '/^device / { uploads = 0 }
		/upload gave handle/ { uploads++; given = $5; sub(/,$/, "", given); sub(/^ */, "")
			if ($8 == "0x00000000") print "never " $0
			else if (given != $8) print (uploads == 1 ? "first " : "later ") $0
			if ($10 > 1) print "late " $0 }' "$out")
	if [ -n "$faulty" ]; then
		unexplained=$(printf '%s' "$mismatches" | grep -E '^(later|never) ')
	else
		unexplained=$mismatches
	fi
	if [ -n "$unexplained" ]; then
		problems="$problems listings: $(printf '%s' "$unexplained" | sed 's/^[a-z]* //' | paste -sd ';');"
	fi
	if [ -n "$problems" ]; then
		grep -v '^peer-evidence' "$out" | sed 's/^/   | /'
		fail "$label:$problems"
		return
	fi
	pass "$label: $(printf '%s ' $want | sed 's/ $//') bytes, both transports"
	if [ -n "$stalled" ]; then
		echo "      failed:$stalled bytes; fault: $fault_short"
		echo "      usbmon:"
		grep '^peer-evidence-short: ' "$out" | sed 's/^[^ ]* /        /' | head -n 4
	fi
	if printf '%s' "$mismatches" | grep -q '^first '; then
		echo "      fault: $fault_handle:"
		printf '%s\n' "$mismatches" | sed -n 's/^first /        /p'
	fi
	if printf '%s' "$mismatches" | grep -q '^late '; then
		echo "      fault: $fault_late:"
		printf '%s\n' "$mismatches" | sed -n 's/^late /        /p'
		grep '^peer-evidence-late: ' "$out" | sed 's/^[^ ]* /        usbmon: /' | head -n 4
	fi
}

if wants roundtrip; then
guest umtp-roundtrip "$limit_roundtrip" -n -f "$roundtrip" -- "$guest_setup
$gadget_setup
kavro-peer-roundtrip $sizes; a=\$?
kavro-peer-roundtrip --transport usbhost $sizes; b=\$?
echo \"peer-left: \$(ls -A /data/g | tr '\n' ' ')\"
exit \$((a | b))"
judge_roundtrip umtp-roundtrip "uMTP-Responder, round trip" "$sizes" ""
left=$(sed -n 's/^peer-left: *//p' "$work/umtp-roundtrip.out" | sed 's/ *$//')
[ -z "$left" ] || fail "uMTP-Responder, round trip: the gadget's folder still holds: $left"

qemu_sizes=""
for size in $sizes; do
	[[ " $qemu_unfit " == *" $size "* ]] || qemu_sizes="$qemu_sizes $size"
done
qemu_sizes=${qemu_sizes# }
phone=$work/qemu-roundtrip-phone
make_phone "$phone"
before=$(phone_state "$phone")
guest qemu-roundtrip "$limit_roundtrip" -s "$phone" -f "$roundtrip" -- "$guest_setup
rig_usbmon_start 1 || exit 3
kavro-peer-roundtrip $qemu_sizes; a=\$?
kavro-peer-roundtrip --transport usbhost $qemu_sizes; b=\$?
rig_usbmon_stop
$usbmon_short | sed 's/^/peer-evidence-short: /'
$usbmon_late | sed 's/^/peer-evidence-late: /'
exit \$((a | b))"
judge_roundtrip qemu-roundtrip "QEMU usb-mtp (xhci), round trip" "$qemu_sizes" "$qemu_short_tail"
after=$(phone_state "$phone")
if [ "$before" != "$after" ]; then
	fail "QEMU usb-mtp, round trip: the host folder changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | paste -sd ' ')"
fi
fi

# --- 4: speed figures where users feel them --------------------------------

# Listing a folder of 2,000 files, 200 files of 8 KiB up, listed and down, and
# one file of $big_mb MiB up and down, with the library alone. Printed beside
# the goals, never judged: software emulation makes rates vary by ±30 %.
figures_count=${PEER_FIGURES_FILES:-2000}
figures_args="--list many --small 200 --big $big_mb"
# The goals: fixed times for the big listing, else 1.3 times the figures of
# the library before its listings, reads and transfers were made faster,
# measured on this machine class with the machine otherwise quiet (2,000
# files listed in 4.05 s and 2.94 s then).
figures_goals_umtp="list-folder<=0.3 small-up>=326(1.3x251) small-list<=0.37(0.48/1.3) small-down>=554(1.3x426)
	big-up>=25.6(1.3x19.7) big-down>=30.2(1.3x23.2)"
figures_goals_qemu="list-folder<=1.0 small-up>=715(1.3x550) small-list<=0.23(0.30/1.3) small-down>=831(1.3x639)
	big-up>=69.4(1.3x53.4) big-down>=90.6(1.3x69.7)"
limit_figures=${PEER_LIMIT_FIGURES:-300}

# print_figures NAME LABEL GOALS: the figure lines of a run, each with its goal.
print_figures() {
	local out=$work/$1.out label=$2 goals=$3 line name value unit goal
	if grep -q '^FAIL ' "$out" || ! grep -q '^0 failed$' "$out"; then
		grep -v '^peer-' "$out" | sed 's/^/   | /'
		fail "$label, figures: $(grep '^FAIL ' "$out" | head -n 1 | sed 's/^FAIL //')"
	else
		pass "$label, figures"
	fi
	while read -r _ name value unit; do
		name=${name%:}
		goal=$(printf '%s\n' $goals | grep "^$name[<>]" | sed "s/^$name//")
		printf '  %-16s %-12s %10s %-8s goal %s\n' "$label" "$name" "$value" "$unit" "${goal:-none}"
		figures_lines+=("$(printf '  %-16s %-12s %10s %-8s goal %s' "$label" "$name" "$value" "$unit" "${goal:-none}")")
	done < <(grep '^figure ' "$out")
	# How the responder lists, and whether both ways gave the same objects.
	line="$(grep -h '^GetObjectPropList offered: ' "$out" | head -n 1); $(grep -h '^listing by ' "$out" | head -n 1); $(grep -h '^listings: ' "$out" | head -n 1)"
	printf '  %-16s %s\n' "$label" "$line"
	figures_lines+=("$(printf '  %-16s %s' "$label" "$line")")
}
figures_lines=()

if wants figures; then
guest umtp-figures "$limit_figures" -n -f "$build/bin/kavro-peer-figures" -- "$guest_setup
mkdir -p /data/g/many && i=0 && while [ \$i -lt $figures_count ]; do echo x > /data/g/many/IMG_\$i.jpg; i=\$((i + 1)); done
$gadget_setup
kavro-peer-figures $figures_args"
print_figures umtp-figures "uMTP-Responder" "$figures_goals_umtp"

phone=$work/qemu-figures-phone
make_phone "$phone"
mkdir -p "$phone/many"
for i in $(seq 0 $((figures_count - 1))); do echo x > "$phone/many/IMG_$i.jpg"; done
guest qemu-figures "$limit_figures" -s "$phone" -f "$build/bin/kavro-peer-figures" -- "$guest_setup
kavro-peer-figures $figures_args"
print_figures qemu-figures "QEMU usb-mtp" "$figures_goals_qemu"
fi

# --- 5: unplugged in the middle of transfers ---------------------------------

# The driver (Tests/Peers/PeerUnplug.cpp) runs the app's device model, uploads
# and then downloads a file in the phone's folder kavro-unplug, and prints
# "peer-cut" at about 40 % of each and "peer-plug" once it has seen the
# disconnect; whoever watches its output pulls the phone out and plugs it in
# again: a loop in the guest for the gadget, one on this host (QEMU's monitor)
# for QEMU's phone.

unplug_bytes=$((unplug_mb * 1048576))

# unplug_setup BYTES: the guest commands that make the upload's source, of
# BYTES bytes, and the download's target.
unplug_setup() {
	echo "mkdir -p /data/up /data/back && head -c $1 /dev/urandom > /data/up/cut-up.bin ||
	{ echo 'peer-setup: no upload source'; exit 3; }"
}
unplug_run='kavro-peer-unplug kavro-unplug /data/up/cut-up.bin cut-down.bin /data/back'

# judge_unplug NAME LABEL LISTING BYTES: the driver's checks, and what the
# phone's folder holds afterwards (LISTING: "SIZE NAME" lines): no upload of
# ours (BYTES bytes, cut-up.bin, or a copy the driver sent when a cut came
# late) cut short, nothing under a temporary name.
judge_unplug() {
	local name=$1 label=$2 listing=$3 bytes=$4 out=$work/$1.out problems="" size file
	if ! grep -q '^peer-end ' "$out"; then
		problems=" the driver did not finish (guest status $status);"
	fi
	problems="$problems$(sed -n 's/^peer-check FAIL \(.*\)$/ \1;/p' "$out" | tr -d '\n')"
	while read -r size file; do
		[ -n "$file" ] || continue
		case $file in
		cut-up.bin | cut-up-[0-9].bin) [ "$size" = "$bytes" ] || problems="$problems the phone keeps $file with $size of $bytes bytes;" ;;
		kavro-incoming-*) problems="$problems the phone keeps $file;" ;;
		esac
	done <<< "$listing"
	if [ -n "$problems" ]; then
		sed 's/^/   | /' "$out"
		fail "$label:$problems"
		return
	fi
	pass "$label: $(grep -c '^peer-check ok' "$out") checks"
	grep -E '^peer-check ok (upload|download): (the disconnect|shown again)|^peer-late ' "$out" | sed 's/^peer-check ok /      /; s/^peer-late /      cut late, tried again: /'
}

unplug_umtp() {
	local name=umtp-unplug label="uMTP-Responder, unplugged during an upload and a download"
	guest "$name" "$limit_unplug" -n -f "$unplug" -- "$guest_setup
mkdir -p /data/g/kavro-unplug && head -c $unplug_bytes /dev/urandom > /data/g/kavro-unplug/cut-down.bin || exit 3
$(unplug_setup "$unplug_bytes")
$gadget_setup
$unplug_run 2>&1 | while IFS= read -r line; do
	echo \"\$line\"
	case \$line in
	'peer-cut '*) rig_gadget_unplug ;;
	'peer-plug '*) rig_gadget_replug ;;
	esac
done
ls -l /data/g/kavro-unplug | awk 'NF >= 9 { print \"peer-phone: \" \$5, \$9 }'"
	judge_unplug "$name" "$label" "$(sed -n 's/^peer-phone: //p' "$work/$name.out")" "$unplug_bytes"
}

# qemu_controller SOCKET FOLDER: acts on the driver's lines as they arrive,
# through QEMU's monitor; the phone comes back on the same port with the same folder.
qemu_controller() {
	local socket=$1 folder=$2 id=phone plugs=1 line
	while IFS= read -r line; do
		case $line in
		'peer-cut '*)
			echo "device_del $id" | socat - "UNIX-CONNECT:$socket" > /dev/null ;;
		'peer-plug '*)
			plugs=$((plugs + 1))
			id=phone$plugs
			echo "device_add usb-mtp,id=$id,bus=usbc.0,port=1,rootdir=$folder,readonly=off,desc=Phone$plugs" |
				socat - "UNIX-CONNECT:$socket" > /dev/null ;;
		esac
	done
}

unplug_qemu() {
	local name=qemu-unplug label="QEMU usb-mtp (xhci), unplugged during an upload and a download" attempt
	local phone=$work/qemu-unplug-phone socket listing
	# Four times the gadget's: QEMU's phone moves them fast enough to end
	# before a cut would come otherwise.
	local qemu_bytes=$((4 * unplug_bytes))
	for attempt in 1 2; do
		make_phone "$phone"
		mkdir -p "$phone/kavro-unplug"
		head -c "$qemu_bytes" /dev/urandom > "$phone/kavro-unplug/cut-down.bin"
		socket=$(mktemp -u /tmp/kavro-peer-XXXXXX.sock)
		local t0=$SECONDS
		echo "== $name (time limit ${limit_unplug}s)"
		# The controller reads the driver's lines from a pipe as they come:
		# a cut must come within the transfer's last 60 %, a fraction of a
		# second with QEMU's phone, and a follower of the log file may see a
		# line a second late, or never where the file system tells no change.
		"$rig/run-guest.sh" -t "$limit_unplug" -M "$socket" -s "$phone" -f "$work/mime.tar:/data/mime.tar" \
			-f "$unplug" -- "$guest_setup
$(unplug_setup "$qemu_bytes")
rig_usbmon_start 1 || exit 3
$unplug_run
rig_usbmon_stop
grep -E 'B[io]:1:00[3-9]' /tmp/usbmon.txt | head -40 | sed 's/^/peer-usbmon: /'" 2> "$work/$name.rig" |
			tee "$work/$name.out" | qemu_controller "$socket" "$phone"
		status=${PIPESTATUS[0]}
		rm -f "$socket"
		echo "   guest run ended with status $status after $((SECONDS - t0))s"
		# QEMU's usb-mtp now and then dies of a segmentation fault when a phone
		# plugged in again is written to (the rig's README): tried once more.
		if [ "$status" = 125 ] && grep -q 'QEMU ended (status 139)' "$work/$name.rig" && [ $attempt = 1 ]; then
			echo "   QEMU ended with status 139 after a re-plug (its known fault); once more"
			sed 's/^/   | /' "$work/$name.rig"
			continue
		fi
		break
	done
	if [ "$status" = 124 ] || [ "$status" = 125 ]; then
		sed 's/^/   | /' "$work/$name.rig"
	fi
	listing=$(cd "$phone/kavro-unplug" && find . -mindepth 1 -maxdepth 1 -printf '%s %f\n')
	judge_unplug "$name" "$label" "$listing" "$qemu_bytes"
}

# Plugged in again after a cut download, uMTP-Responder first sends the rest
# of the cut data and takes no command until it is read: the app's OpenSession
# is not taken, and the app resets the phone and drains it. After a cut upload
# it takes the app's OpenSession for the rest of the upload's data, answers
# the upload, and waits for a command: the app sends OpenSession again.
if wants unplug; then
unplug_umtp
unplug_qemu
fi

# --- Summary ------------------------------------------------------------------

echo
echo "== peers: summary"
printf '%s\n' "${summary[@]}"
echo "rates (${big_mb} MiB, software emulation; says nothing about a real phone):"
echo "  uMTP-Responder: ${rates_umtp:-none}"
echo "  QEMU usb-mtp:   ${rates_qemu:-none}"
echo "figures (library alone; goals printed, not judged):"
printf '%s\n' "${figures_lines[@]}"
echo "peers: $passed passed, $failed failed in $((SECONDS - started))s (logs in $work)"
[ "$failed" -eq 0 ]
