#!/bin/sh
# Installs KAVRO as a user would, `make install DESTDIR=<a temporary folder>`,
# and checks what lands there: exactly the expected files, a desktop entry and
# metainfo that their validators accept, the open-on-connect unit naming the
# helper installed beside it, and `make uninstall` taking all of it away. Then
# `make deb` must pack the same files as an installation under /usr.
#
# Usage: run-install-test.sh <build folder>
set -u

build=$(cd "${1:?usage: run-install-test.sh <build folder>}" && pwd)
tree=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }
check() { # check <name> <command...>
	name=$1
	shift
	if "$@" > "$work/out" 2>&1; then pass "$name"; else fail "$name"; sed 's/^/    /' "$work/out"; fi
}

app=org.kavro.KAVRO
run_make() { make -C "$tree" --no-print-directory BUILD="$build" "$@" > "$work/make.log" 2>&1 || { cat "$work/make.log"; return 1; }; }

# What an installation below <prefix> holds, udev's rules in <rules folder>.
expected_files() { # expected_files <prefix> <rules folder>
	{
		for f in bin/kavro bin/kavro-launch-helper share/applications/$app.desktop \
			share/metainfo/$app.metainfo.xml share/kavro/kavro-launch-helper@.service \
			share/icons/hicolor/scalable/apps/$app.svg; do
			echo "$1/$f"
		done
		for size in 16 24 32 48 64 128 256; do echo "$1/share/icons/hicolor/${size}x$size/apps/$app.png"; done
		echo "$2/70-kavro-mtp.rules"
		echo "$2/71-kavro-launch-helper.rules"
	} | sort
}
files_below() { (cd "$1" && find . ! -type d | sed 's|^\.||' | sort); }
same_files() { # same_files <expected list> <found list>
	diff -u "$1" "$2"
}

# The unit's ExecStart names <helper>, and that program is installed and runs.
unit_starts() { # unit_starts <installed root> <prefix>
	unit="$1$2/share/kavro/kavro-launch-helper@.service"
	grep -qx "ExecStart=\"$2/bin/kavro-launch-helper\" %i" "$unit" || { cat "$unit"; return 1; }
	[ -x "$1$2/bin/kavro-launch-helper" ]
}

# Below /usr/local, as `sudo make install` does.
local_root=$work/local
expected_files /usr/local /etc/udev/rules.d > "$work/expected-local"
if run_make install DESTDIR="$local_root"; then
	files_below "$local_root" > "$work/found-local"
	check "install places exactly the expected files below /usr/local" same_files "$work/expected-local" "$work/found-local"
	check "the desktop entry passes desktop-file-validate" \
		desktop-file-validate "$local_root/usr/local/share/applications/$app.desktop"
	check "the metainfo passes appstreamcli validate" \
		appstreamcli validate --no-net "$local_root/usr/local/share/metainfo/$app.metainfo.xml"
	check "the desktop entry starts the installed program with the installed icon" sh -c "
		grep -qx 'Exec=kavro' '$local_root/usr/local/share/applications/$app.desktop' &&
		[ -x '$local_root/usr/local/bin/kavro' ] &&
		grep -qx 'Icon=$app' '$local_root/usr/local/share/applications/$app.desktop' &&
		grep -q '<launchable type=\"desktop-id\">$app.desktop</launchable>' '$local_root/usr/local/share/metainfo/$app.metainfo.xml'"
	check "the installed unit starts the installed helper" unit_starts "$local_root" /usr/local
	check "uninstall removes every installed file" sh -c "
		make -C '$tree' --no-print-directory BUILD='$build' uninstall DESTDIR='$local_root' >/dev/null &&
		left=\$(find '$local_root' ! -type d) && [ -z \"\$left\" ] || { echo \"left: \$left\"; exit 1; }"
else
	fail "make install DESTDIR=$local_root"
fi

# Below /usr, as the package installs: udev's rules go to /usr/lib/udev/rules.d.
usr_root=$work/usr
expected_files /usr /usr/lib/udev/rules.d > "$work/expected-usr"
if run_make install PREFIX=/usr DESTDIR="$usr_root"; then
	files_below "$usr_root" > "$work/found-usr"
	check "install places exactly the expected files below /usr" same_files "$work/expected-usr" "$work/found-usr"
	check "the unit installed below /usr starts the helper there" unit_starts "$usr_root" /usr
else
	fail "make install PREFIX=/usr DESTDIR=$usr_root"
fi

# The package holds the same files, depends on the libraries the programs
# use, and reloads udev's rules when installed and removed.
rm -f "$build"/kavro_*.deb
if run_make deb && deb=$(ls "$build"/kavro_*.deb); then
	dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort > "$work/found-deb"
	check "the package holds the files of an installation below /usr" same_files "$work/expected-usr" "$work/found-deb"
	dpkg-deb --field "$deb" Depends > "$work/depends"
	check "the package depends on the shared libraries of the programs" sh -c "
		grep -q 'libqt6widgets6' '$work/depends' && grep -q 'libusb-1.0-0' '$work/depends' ||
		{ cat '$work/depends'; exit 1; }"
	mkdir "$work/control"
	dpkg-deb --control "$deb" "$work/control"
	check "the package's maintainer scripts reload udev's rules" sh -c "
		grep -q 'udevadm control --reload' '$work/control/postinst' &&
		grep -q 'udevadm control --reload' '$work/control/postrm' &&
		[ -x '$work/control/postinst' ] && [ -x '$work/control/postrm' ]"
else
	fail "make deb"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
