# make run   installs what is missing, builds, and starts the application
# make test  installs what is missing, builds, and runs every test through CTest
# make bench  builds and runs the benchmarks (never part of make test)
BUILD_DIR ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j4

.PHONY: deps configure build run test bench clean

deps:
	@bash tools/deps.sh

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/vantrel

test: build
	cd $(BUILD_DIR) && ctest $(CTEST_FLAGS)

bench: build
	@cmake --build $(BUILD_DIR) --target bench

clean:
	rm -rf $(BUILD_DIR)
