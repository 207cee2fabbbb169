# Thin wrapper over the CMake presets; see README.md.
PREFIX ?= /usr/local
EXAMPLE ?= examples/shop.txt

.PHONY: all build run test bench fuzz install format lint clean

all: build

build:
	cmake --preset release
	cmake --build --preset release

run: build
	build/release/tablajoin $(EXAMPLE) build/example-output.txt
	cat build/example-output.txt

test:
	cmake --preset test
	cmake --build --preset test
	ctest --preset test

install: build
	cmake --install build/release --prefix $(PREFIX)

format:
	clang-format -i src/*.cpp src/*.h tests/*.cpp tests/*.h bench/*.cpp fuzz/*.cpp

clean:
	rm -rf build
