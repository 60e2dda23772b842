# SPDX-License-Identifier: ISC
# Front door: make, make check, make demo, make install, make fuzz, make bench.
# The real build is CMake's; this file only sequences it.

PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CHECK_FUZZ_SECONDS ?= 15
CMAKE_FLAGS ?=

MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build check test check-asan check-clang check-fuzz fuzz-build demo install fuzz bench clean

all: build

deps:
	@sh scripts/install-deps

# Configuring every time picks up deliverables and interpreters added since.
configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test, then the same tests built with ASan and UBSan, then a
# warnings-as-errors compile of everything with clang, then a short run of
# every fuzz target so that none rots unnoticed.
check: test check-asan check-clang check-fuzz

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DSUITE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

check-clang: deps
	CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) $(CMAKE_FLAGS)
	cmake --build $(CLANG_BUILD) -j $(JOBS)

demo: build
	@sh scripts/demo $(BUILD)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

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

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) $(FUZZ_BUILD)
