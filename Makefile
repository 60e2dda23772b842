# SPDX-License-Identifier: ISC
# Front door: make, make check, make demo, make install, make uninstall,
# make deb, make fuzz, make bench, make coverage.
# The real build is CMake's; this file only sequences it.

PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
FUZZ_BUILD ?= build-fuzz
COVERAGE_BUILD ?= build-coverage
FUZZ_SECONDS ?= 60
CHECK_FUZZ_SECONDS ?= 15
CMAKE_FLAGS ?=

MAKEFLAGS += --no-print-directory

DEB_BUILD ?= build-deb
# Package groups of scripts/packages: the build's own; the tests add theirs.
DEPS ?= build

.PHONY: all deps configure build check test check-asan check-clang demo install uninstall \
	deb check-fuzz fuzz-build fuzz bench coverage clean

all: build

check test check-asan check-clang check-fuzz fuzz-build demo fuzz bench: DEPS = build check
deb: DEPS = build check deb
coverage: DEPS = build check coverage

deps:
	@sh scripts/install-deps $(DEPS)

# Configuring every time picks up deliverables and interpreters added since.
# The catalogue directory compiled in follows PREFIX unless SUITE_LOCALEDIR is set.
configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX="$(PREFIX)" $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test, then the same tests built with ASan and UBSan, then a
# warnings-as-errors compile of everything with clang, then a short run of
# every fuzz target so that none rots unnoticed.
check: test check-asan check-clang check-fuzz

# ctest names skipped tests; skip-summary adds why each was skipped.
test: build
	@cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); status=$$?; \
		sh $(CURDIR)/scripts/skip-summary .; exit $$status; }

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DSUITE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && { ctest --output-on-failure -j $(JOBS); status=$$?; \
		sh $(CURDIR)/scripts/skip-summary .; exit $$status; }

check-clang: deps
	CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) $(CMAKE_FLAGS)
	cmake --build $(CLANG_BUILD) -j $(JOBS)

demo: build
	@sh scripts/demo $(BUILD)

install: build
	@DESTDIR="$(DESTDIR)" sh scripts/install-tree install $(BUILD)

uninstall:
	@sh scripts/install-tree uninstall $(BUILD)

# Binary packages built from a clean copy of the committed tree, into $(DEB_BUILD)/.
deb: deps
	@sh scripts/make-deb $(DEB_BUILD)

check-fuzz: fuzz-build
	@sh scripts/fuzz $(FUZZ_BUILD) $(CHECK_FUZZ_SECONDS)

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DSUITE_FUZZ=ON -DSUITE_TESTS=OFF \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	@sh scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	@sh scripts/bench $(BUILD) $(BENCH)

# Every test on a build with gcov counters, in a folder of its own; prints
# the line and branch coverage of each production file and in total.
coverage: deps
	cmake -S . -B $(COVERAGE_BUILD) -DSUITE_COVERAGE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(COVERAGE_BUILD) -j $(JOBS)
	@JOBS=$(JOBS) sh scripts/coverage $(COVERAGE_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) $(FUZZ_BUILD) $(DEB_BUILD) $(COVERAGE_BUILD)
