# Set-up, build and test on Debian 12. `make run` and `make test` install what is missing.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

PACKAGES := cmake ninja-build g++ pkg-config qt6-base-dev libxcb1-dev \
	libusb-1.0-0-dev libudev-dev googletest libgtest-dev libgmock-dev
FUZZ_PACKAGES := clang libclang-rt-14-dev
# The QEMU rig of the real-peer tests (../shared/rig), and the MIME database packed into its guest.
# Checking the installed files and building the Debian package (make deb).
INSTALL_PACKAGES := desktop-file-utils appstream dpkg-dev file
PEER_PACKAGES := qemu-system-x86 linux-image-amd64 busybox-static umtp-responder cpio kmod gcc shared-mime-info socat
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps fuzz-deps peer-deps install-packages configure build run test test-peers bench fuzz clean

all: build

deps:
	@$(MAKE) --no-print-directory install-packages WANTED="$(PACKAGES)"

fuzz-deps:
	@$(MAKE) --no-print-directory install-packages WANTED="$(PACKAGES) $(FUZZ_PACKAGES)"

peer-deps:
	@$(MAKE) --no-print-directory install-packages WANTED="$(PEER_PACKAGES)"

install-packages:
	@missing=$$(for p in $(WANTED); do \
		dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "Installing:" $$missing; \
		$(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
		$(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD)

run: build
	@if [ -x $(BUILD)/bin/kavro ]; then $(BUILD)/bin/kavro; else echo "The app is not built yet."; fi

# The end-to-end test drives the real program on a virtual X server with a
# window manager (Tests/EndToEnd/run-end-to-end.sh).
E2E_PACKAGES := xvfb xauth xdotool openbox x11-utils

test: build
	@$(MAKE) --no-print-directory install-packages WANTED="$(E2E_PACKAGES)"
	ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)
	sh Tests/SelfTest/run-self-test.sh $(BUILD)/bin/kavro
	bash Tests/EndToEnd/run-end-to-end.sh $(BUILD)
	@$(MAKE) --no-print-directory test-install

# `make install` into a temporary folder places exactly the expected files,
# which pass the desktop entry's and metainfo's validators, and `make deb`
# packs the same files (Tests/Install/run-install-test.sh).
.PHONY: test-install
test-install: build
	@$(MAKE) --no-print-directory install-packages WANTED="$(INSTALL_PACKAGES)"
	sh Tests/Install/run-install-test.sh $(BUILD)

# The Linux USB path and the whole app against uMTP-Responder and QEMU's
# usb-mtp, each run in its own time-limited guest boot (Tests/Peers/run-peers.sh).
RIG ?= ../shared/rig

test-peers: build
	@$(MAKE) --no-print-directory peer-deps
	KAVRO_RIG=$(RIG) bash Tests/Peers/run-peers.sh $(BUILD)

bench: build
	@set -e; for b in $(BUILD)/bin/bench-*; do $$b; done

fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKAVRO_FUZZ=ON -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF \
		$(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) --target fuzz-targets
	@status=0; for f in $(FUZZ_BUILD)/bin/fuzz-*; do \
		name=$$(basename $$f); corpus=$(FUZZ_BUILD)/corpus/$$name; mkdir -p $$corpus; \
		echo "== $$name ($(FUZZ_SECONDS) s)"; \
		if $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
			$$corpus Fuzz/corpus/$$name > $(FUZZ_BUILD)/$$name.log 2>&1; then tail -n 4 $(FUZZ_BUILD)/$$name.log; \
		else tail -n 40 $(FUZZ_BUILD)/$$name.log; echo "$$name FAILED"; status=1; fi; \
	done; exit $$status

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)

# Lets the user at the local seat open MTP phones without root (see README).
UDEV_RULES_DIR ?= /etc/udev/rules.d
UDEV_RULE := packaging/udev/70-kavro-mtp.rules
# Starts the launch helper for the users who turned it on (see README).
UDEV_LAUNCH_RULE := packaging/udev/71-kavro-launch-helper.rules

.PHONY: install-udev install uninstall deb
install-udev:
	$(SUDO) install -D -m 0644 $(UDEV_RULE) $(UDEV_RULES_DIR)/$(notdir $(UDEV_RULE))
	$(SUDO) install -D -m 0644 $(UDEV_LAUNCH_RULE) $(UDEV_RULES_DIR)/$(notdir $(UDEV_LAUNCH_RULE))
	@if command -v udevadm >/dev/null 2>&1; then \
		if $(SUDO) udevadm control --reload && $(SUDO) udevadm trigger --subsystem-match=usb; then \
			echo "Installed; phones already plugged in have been given to the seat's user."; \
		else echo "Installed, but udev could not be reloaded: unplug and plug in the phone again."; fi; \
	else echo "Installed; udevadm is missing, so the rule takes effect when udev next starts."; fi

# The fault campaign: seeded random faults (unplug, stall, timeout, late
# answer, short packet, malformed container, refusal, disk full, cancel, quit)
# injected into batches on the virtual phone, with the data checked after each
# scenario (Tests/Faults). A failing scenario prints its seed; SEED=S
# SCENARIOS=1 runs it alone again. `make test` runs a slice of it, from a seed
# base that changes from run to run. GENERATOR=V draws the seeds as that
# version of the generator did (the latest when unset).
SCENARIOS ?= 5000
SEED ?= 1
GENERATOR ?=

.PHONY: test-faults
test-faults: build
	$(BUILD)/bin/kavro-fault-campaign --scenarios $(SCENARIOS) --seed $(SEED) $(if $(GENERATOR),--generator $(GENERATOR))

# The whole suite and the fault campaign under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the whole suite again under ThreadSanitizer.
# Hand-offs between our threads are marked with the hand-off witness
# (Sources/Platform/HandoffWitness.h); the suppressions file names only races
# inside Qt and the C library, whose locks ThreadSanitizer cannot see.
# CMAKE_FLAGS reaches these builds too (e.g. -DCMAKE_CXX_COMPILER_LAUNCHER=ccache).
ASAN_BUILD ?= build-asan
# The fault campaign's scenarios under the sanitizers, besides the slice that ctest runs.
SANITIZE_SCENARIOS ?= 1000
TSAN_BUILD ?= build-tsan
TSAN_SUPPRESSIONS := $(CURDIR)/Tests/tsan-suppressions.txt
# Tests run side by side in each pass (e.g. SANITIZE_JOBS=4 on a shared machine).
SANITIZE_JOBS ?= $(shell nproc)
# ctest gives every test a process of its own, which hides a test that leaves
# work behind (a timer, a connection, a thread) to run into the next one. So
# each test program of the AddressSanitizer build also runs once with all its
# tests in one process, where stack use after return is caught too; its output
# goes to $(ASAN_BUILD)/one-process/<program>.log.
SANITIZE_PROGRAMS := FerrolanTests PlatformTests VirtualPhoneTests KAVROTests WidgetTests LaunchHelperTests \
	FaultSeedTests
SANITIZE_PROGRAM_SECONDS ?= 3600

.PHONY: test-sanitize
test-sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DKAVRO_SANITIZE=ON -DKAVRO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(SANITIZE_JOBS)
	@$(MAKE) --no-print-directory test-one-process
	$(ASAN_BUILD)/bin/kavro-fault-campaign --scenarios $(SANITIZE_SCENARIOS) --seed $(SEED)
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DKAVRO_TSAN=ON -DKAVRO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(TSAN_SUPPRESSIONS) $$TSAN_OPTIONS" \
		ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(SANITIZE_JOBS)

# In the folder ctest runs them in, drawn off screen as the widget tests' own
# main does when no platform is set.
.PHONY: test-one-process
test-one-process:
	@mkdir -p $(ASAN_BUILD)/one-process
	@status=0; for program in $(SANITIZE_PROGRAMS); do \
		log=$(abspath $(ASAN_BUILD))/one-process/$$program.log; \
		if [ ! -x $(ASAN_BUILD)/bin/$$program ]; then echo "$$program: not built"; status=1; continue; fi; \
		if (cd $(ASAN_BUILD)/Tests && QT_QPA_PLATFORM=offscreen \
			ASAN_OPTIONS="$$ASAN_OPTIONS detect_stack_use_after_return=1" \
			timeout --kill-after=30 $(SANITIZE_PROGRAM_SECONDS) ../bin/$$program) > $$log 2>&1; then \
			echo "$$program, as one process: $$(grep -a '^\[  PASSED  \]' $$log)"; \
		else \
			if grep -aq 'ERROR: AddressSanitizer\|runtime error:' $$log; then \
				sed -n '/ERROR: AddressSanitizer\|runtime error:/,/^SUMMARY/p' $$log | head -n 60; \
			else tail -n 40 $$log; fi; \
			echo "$$program FAILED as one process (last begun: $$(grep -a '^\[ RUN' $$log | tail -n 1)); all of it in $$log"; \
			status=1; \
		fi; \
	done; exit $$status

# Pictures of the window against the virtual phone (no device, a folder, the
# transfer sheet during a slow upload, a name clash, an upload with failed
# items, a phone held by gvfsd-mtp), drawn on
# a virtual X server into $(BUILD)/screenshots.
SCREENSHOT_PACKAGES := xvfb xauth
SCREENSHOTS ?= $(BUILD)/screenshots

.PHONY: screenshots
screenshots: build
	@$(MAKE) --no-print-directory install-packages WANTED="$(SCREENSHOT_PACKAGES)"
	mkdir -p $(SCREENSHOTS)
	QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" $(BUILD)/bin/kavro-screenshots $(SCREENSHOTS)

# The app, its launch helper, the desktop entry with its icon and metainfo,
# the udev rules and the open-on-connect unit (see README, "Install"). PREFIX
# and DESTDIR as usual; what was placed is recorded for `make uninstall`, one
# record per DESTDIR.
PREFIX ?= /usr/local
DESTDIR ?=
INSTALL_RECORD = $(BUILD)/installed-files$(subst /,_,$(DESTDIR)).txt

# Only the two programs are installed, so only they are built.
.PHONY: programs
programs: configure
	cmake --build $(BUILD) --target kavro kavro-launch-helper

install: programs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	cp $(BUILD)/install_manifest.txt "$(INSTALL_RECORD)"
	@if [ -z "$(DESTDIR)" ]; then $(MAKE) --no-print-directory refresh-desktop PREFIX="$(PREFIX)"; fi

uninstall:
	@if [ ! -f "$(INSTALL_RECORD)" ]; then echo "Nothing to remove: $(INSTALL_RECORD) is missing."; exit 1; fi
	@while IFS= read -r file || [ -n "$$file" ]; do \
		if [ -e "$(DESTDIR)$$file" ] || [ -L "$(DESTDIR)$$file" ]; then \
			echo "Removing $(DESTDIR)$$file"; rm -f "$(DESTDIR)$$file" || exit 1; fi; \
	done < "$(INSTALL_RECORD)"
	@rmdir "$(DESTDIR)$(PREFIX)/share/kavro" 2>/dev/null || true
	rm -f "$(INSTALL_RECORD)"
	@if [ -z "$(DESTDIR)" ]; then $(MAKE) --no-print-directory refresh-desktop PREFIX="$(PREFIX)"; fi

# After installing or removing on this machine: udev reads the rules again
# and the icon theme's cache, where there is one, sees the icon come or go.
.PHONY: refresh-desktop
refresh-desktop:
	-@if [ -S /run/udev/control ] && command -v udevadm >/dev/null 2>&1; then \
		udevadm control --reload && udevadm trigger --subsystem-match=usb --action=change; fi
	-@if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$(PREFIX)/share/icons/hicolor/index.theme" ]; then \
		gtk-update-icon-cache -q -t "$(PREFIX)/share/icons/hicolor"; fi

# The Debian package, $(BUILD)/kavro_<version>_<architecture>.deb: the same
# files under /usr, its dependencies read from the programs' shared libraries.
deb: programs
	@$(MAKE) --no-print-directory install-packages WANTED="$(INSTALL_PACKAGES)"
	cd $(BUILD) && cpack -G DEB

# The icon's pictures, rendered from its drawing; run after changing the drawing.
ICON_DIR := packaging/icons/hicolor
ICON_SIZES := 16 24 32 48 64 128 256

.PHONY: icons
icons:
	@$(MAKE) --no-print-directory install-packages WANTED="librsvg2-bin"
	@for size in $(ICON_SIZES); do \
		mkdir -p $(ICON_DIR)/$${size}x$$size/apps && \
		rsvg-convert -w $$size -h $$size -o $(ICON_DIR)/$${size}x$$size/apps/org.kavro.KAVRO.png \
			$(ICON_DIR)/scalable/apps/org.kavro.KAVRO.svg || exit 1; \
	done
