# The two everyday commands:
#   make run    build, then start build/mordane with examples/mordane.conf (127.0.0.1:8000)
#   make test   install what the tests need (as root), build, run every test
# BUILD picks the build folder; CMAKE_FLAGS passes options such as -DMORDANE_SANITIZE=ON.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all run test deps

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

run: all
	./$(BUILD)/mordane examples/mordane.conf

deps:
	scripts/ensure-packages

test: deps all
	tests/in-netns ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 600
