# The two everyday commands:
#   make run    install what building needs (as root; otherwise name it), build
#               the two programs, then start build/mordane with
#               examples/mordane.conf (127.0.0.1:8000); no GoogleTest needed
#   make test   install what the tests need (as root), build, run every test
#   make deb    the Debian package, in build-deb/
# The packages are listed in scripts/packages.txt.
# BUILD picks the build folder; CMAKE_FLAGS passes options such as -DMORDANE_SANITIZE=ON;
# RUN_ARGS replaces the arguments make run gives the proxy.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
RUN_ARGS ?= examples/mordane.conf

.PHONY: all programs run test deps build-deps deb

# Everything, the tests included when GoogleTest is installed.
all: build-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

programs: build-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target mordane mordane-gif

run: programs
	$(BUILD)/mordane $(RUN_ARGS)

build-deps:
	scripts/ensure-packages build

# The Debian package, built for /usr in a folder of its own (DEB_BUILD):
# DEB_BUILD/mordane_VERSION_ARCH.deb.
DEB_BUILD ?= $(BUILD)-deb
deb:
	scripts/ensure-packages deb
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DMORDANE_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON $(CMAKE_FLAGS)
	cmake --build $(DEB_BUILD) -j$(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB

deps:
	scripts/ensure-packages test

test: deps
	$(MAKE) all CMAKE_FLAGS="-DMORDANE_TESTS=ON $(CMAKE_FLAGS)"
	tests/in-netns ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 600
