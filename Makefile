# Entry points for people and CI. Each target does its own set-up, so a fresh
# Debian 12 machine (as root) needs nothing but `make test` or `make run`.

PACKAGES := scripts/packages.txt
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-asan test-system test-vm run bench soak fuzz clean package

all: build

deps:
	@sh scripts/install-deps $(PACKAGES)

configure: deps
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build --preset dev -j $(JOBS)

test: build
	@ctest --preset dev -j $(JOBS)

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

run: build
	@sh scripts/run-demo $(CURDIR)/build $$(sed -n 's/^#define QUORBI_SOCKET_PATH "\(.*\)"$$/\1/p' build/generated/quorbi/BuildSettings.h)

# Longer runs, none of them part of `make test`.
bench: deps
	@sh bench/run.sh

soak: build
	@sh tests/soak/run.sh build

# Every fuzz engine at once, FUZZ_SECONDS each (a short run by default; longer ones find more).
FUZZ_SECONDS ?= 30
fuzz: deps
	@JOBS=$(JOBS) sh fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf build build-release build-asan build-fuzz

# The Debian packages, from the release tree (prefix /usr, so the libraries land in the
# multiarch directory). Installed by dpkg, the bundle lives in /usr/lib/quorbi-helper (a
# package's private directory), not in /usr itself. Then lintian, the hardening of every binary
# and the -dev package's examples are checked (packaging/tests/check-packages.sh).
package: deps
	@cmake --preset release -DQUORBI_INSTALL_BUNDLEDIR=lib/quorbi-helper >/dev/null
	@rm -f build-release/*.deb
	@cmake --build --preset release -j $(JOBS) --target package
	@sh packaging/tests/check-packages.sh build-release

# The package under a real systemd: a Debian 12 root made with debootstrap (cached in
# build-release/system-test), booted with systemd-nspawn, the package installed and used as an
# administrator and an ordinary user would. Exit status 77 (make reports "Error 77") means this
# machine cannot run it, and the script says why.
test-system: package
	@bash packaging/tests/system/run.sh build-release

# The suite and the package walk on Debian 12's own kernel (6.1): a Debian 12 machine made with
# debootstrap, its disk image cached in build-release/vm-test, booted with qemu (KVM where it
# boots, software emulation otherwise) with 2 CPUs; inside it, the tests this tree built (as
# `make test` runs them) and test-system's walk. Exit status 77 means this machine cannot run it,
# and the script says why.
test-vm: build package
	@bash packaging/tests/vm/run.sh build build-release
