# The two commands a newcomer needs: `make run` and `make test`.
# Both install what is missing (Debian packages) and build first.
.PHONY: run test release debug setup setup-test setup-fuzz fuzz soak clean

JOBS ?= $(shell nproc)

run: release
	./build/release/velmora

test: setup-test debug
	bash scripts/check-source.sh
	ctest --preset debug -j $(JOBS)
	VELMORA_BIN=build/debug/velmora bash tests/proxy/run.sh
	VELMORA_BIN=build/debug/velmora bash tests/browser/run.sh
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 build/tsan/e2e_tests

release: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

debug:
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

setup:
	bash scripts/setup.sh build

setup-test:
	bash scripts/setup.sh test

setup-fuzz:
	bash scripts/setup.sh fuzz

fuzz: setup-fuzz
	bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),60)

soak: release
	VELMORA_BIN=build/release/velmora bash scripts/soak.sh

clean:
	rm -rf build
