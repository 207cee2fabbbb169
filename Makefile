# Thin wrapper over the CMake presets; see README.md.
PREFIX ?= /usr/local
EXAMPLE ?= examples/shop.txt
FUZZ_SECONDS ?= 60
FUZZ_CORPUS := build/fuzz/corpus
FUZZ_CSV_CORPUS := build/fuzz/corpus-csv

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test tsan valgrind bench fuzz install format format-check lint clean

all: build

# Each step first installs what it lacks from Debian's archive (see
# tools/install-deps.sh); on a machine that has it all, that is a quick look.
build:
	tools/install-deps.sh build
	cmake --preset release
	cmake --build --preset release

run: build
	build/release/tablajoin $(EXAMPLE) build/example-output.txt
	cat build/example-output.txt

test:
	tools/install-deps.sh test
	cmake --preset test
	cmake --build --preset test
	ctest --preset test -j $(JOBS)

# Every test again under ThreadSanitizer: the unit tests run on four
# workers with the parallel threshold at one item, the end-to-end tests on
# the program's own workers.
tsan:
	tools/install-deps.sh test
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan -j $(JOBS)

# The fixtures again, on the optimised build, under valgrind's memcheck.
valgrind: build
	tests/valgrind.sh build/release/tablajoin

bench:
	tools/install-deps.sh bench
	cmake --preset bench
	cmake --build --preset bench
	bench/compare.py $(BENCH_ARGS)

# The fuzzers start from the examples and the test fixtures and keep what
# they learn in build/fuzz/corpus and corpus-csv; crashes land in build/fuzz/
# as crash-*. Each runs FUZZ_SECONDS.
fuzz:
	tools/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	mkdir -p $(FUZZ_CORPUS)
	cp examples/*.txt $(FUZZ_CORPUS)/
	for f in tests/cases/*/input.txt; do cp $$f $(FUZZ_CORPUS)/$$(basename $$(dirname $$f)).txt; done
	cd build/fuzz && fuzz/fuzz_tablajoin -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 \
	  -print_final_stats=1 corpus
	mkdir -p $(FUZZ_CSV_CORPUS)
	cp examples/csv/*.csv $(FUZZ_CSV_CORPUS)/
	cd build/fuzz && fuzz/fuzz_csv -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 \
	  -print_final_stats=1 corpus-csv

install: build
	cmake --install build/release --prefix $(PREFIX)

SOURCES = src/*.cpp src/*.h tests/*.cpp tests/*.h bench/*.cpp bench/*.h fuzz/*.cpp

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run -Werror $(SOURCES)

lint:
	cmake --preset test
	clang-tidy -p build/test --quiet src/*.cpp tests/*.cpp
	cppcheck --quiet --enable=warning,performance,portability --error-exitcode=1 --std=c++20 \
	  --language=c++ --inline-suppr --library=googletest -I src src tests bench fuzz

clean:
	rm -rf build
