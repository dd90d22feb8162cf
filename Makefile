# The two commands a newcomer needs: `make run` and `make test`.
# Both install what is missing (Debian packages) and build first.
.PHONY: run test release debug deb setup setup-test setup-fuzz setup-deb fuzz soak clean

JOBS ?= $(shell nproc)

run: release
	./build/release/velmora

# The stages (source check, ASan/UBSan build, unit and end-to-end tests, proxy,
# browser, package, ThreadSanitizer) end with one summary line.
test: setup-test
	JOBS=$(JOBS) bash scripts/test.sh

release: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

debug:
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

# The Debian package of the release build, in build/deb (packaging/deb.cmake).
deb: setup-deb
	JOBS=$(JOBS) bash scripts/deb.sh

setup:
	bash scripts/setup.sh build

setup-test:
	bash scripts/setup.sh test

setup-fuzz:
	bash scripts/setup.sh fuzz

setup-deb:
	bash scripts/setup.sh deb

fuzz: setup-fuzz
	bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),60)

soak: release
	VELMORA_BIN=build/release/velmora bash scripts/soak.sh

clean:
	rm -rf build
