# The commands a new machine needs: `make run`, `make test` and `make demo`. `make bench` runs the benchmarks.
# Each installs the Debian packages it needs first (scripts/install-deps.sh): `make run` what building and
# running need, `make test`, `make demo` and `make pictures` the test peers too, `make bench` and `make fuzz`
# theirs.
BUILD ?= build
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
# The programs tsan builds, and the CTest entries it runs under ThreadSanitizer: every test that starts
# threads of ours (the queues, the settings writer, the headset kits, reachability, the chat store, chat sync,
# the address book, stored secrets, the main search, the small-stack walks, the parse jobs, the network agent's
# reply assembly, the hand-overs, the screen texts, the maps' services, the chat room, the SIP core made on a
# thread of its own, and every other chat screen's integration test: actions, bubbles, composer, gallery,
# details (and the details sheet's member read), group creation, the unread badge, a peer's burst; the
# phonebook list's reload and cache writes; the voicemail player on its media thread; the app-wide exits, which
# wait for it; the SIP door, whose judges run on whichever thread reads the SIP stack's sockets).
TSAN_PROGRAMS ?= foundation_tests chatstore_tests ui_tests account_tests directory_tests chat_prosody_itests \
  chat_tests ui_prosody_itests calling_tests
TSAN_TESTS ?= foundation_pooled_serial_queue_test|foundation_headset_kits_test|foundation_reachability_test|foundation_user_defaults_test|foundation_user_defaults_writes_test|foundation_user_defaults_batch_test|foundation_xml_element_test|foundation_json_in_parts_test|chatstore_two_threads_test|chatstore_child_context_test|chatstore_context_test|chatstore_persistence_controller_test|chatstore_batch_test|chatstore_conversation_uniqueness_test|chatstore_address_book_contacts_itest|chat_chat_sync_itest|account_stored_secrets_itest|directory_local_contacts_itest|directory_contact_store_provider_itest|ui_main_search_test|chat_parse_xmpp_operation_test|foundation_network_request_itest|foundation_hand_over_test|ui_screen_texts_test|ui_maps_services_itest|ui_chat_room_itest|calling_core_pace_itest|ui_chat_actions_itest|ui_chat_bubbles_itest|ui_chat_composer_itest|ui_chat_gallery_itest|ui_chat_details_itest|ui_chat_details_test|ui_chat_group_creation_itest|ui_chat_badge_itest|ui_desktop_chat_burst_itest|directory_contact_sources_test|directory_phonebook_manager_test|ui_voicemail_media_thread_player_itest|ui_shared_views_test|ui_app_exits_itest|calling_sip_door_test
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 120
CMAKE_FLAGS ?=

.PHONY: run test demo demo-walk-groups pictures bench stall fuzz tsan asan deps configure build clean

DEPS ?= build
test demo pictures tsan asan: DEPS = build test
bench: DEPS = build test bench
fuzz: DEPS = build fuzz

deps:
	@./scripts/install-deps.sh $(DEPS)

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_BENCH=OFF $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program only (and the session library it opens), not the tests' programs. Without a display it runs on a
# virtual one (scripts/under-xvfb.sh says which, and how to look at it).
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnel
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ] && [ -z "$$QT_QPA_PLATFORM" ]; then \
	  exec ./scripts/under-xvfb.sh ./$(BUILD)/src/app/tarnel; \
	else exec ./$(BUILD)/src/app/tarnel; fi

# The program against a local demo site (tests/support/site/), in a demo home of its own (scripts/demo.sh).
# Only the two programs it runs are built, not every test program.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnel tarnel_demo_site
	@BUILD=$(BUILD) ./scripts/demo.sh

# The big group's walk in the demo (scripts/demo-walk-groups.sh): sign-in with a group of 40,000 members new to
# the store, then its members' notices and texts, each with the main loop's worst stall and a text's delay. Long:
# not part of `make test`.
demo-walk-groups: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnel tarnel_demo_site
	@BUILD=$(BUILD) ./scripts/demo-walk-groups.sh $(or $(RUNS),2)

# Pictures of the signed-in screens (docs/*.png) against a fresh demo site, under Xvfb when there is no display.
# Each picture taken into docs/ is recorded with its screen's sources as they are (docs/pictures.txt), which the
# pictures_current test compares.
pictures: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnel_screen_pictures tarnel_demo_site
	@rm -rf $(BUILD)/pictures-home
	@$(if $(MINIMUM),mkdir -p $(BUILD)/pictures-minimum)
	@touch $(BUILD)/pictures-started
	@TARNEL_DEMO_HOME=$(BUILD)/pictures-home TARNEL_DEMO_SIGNED_IN=1 BUILD=$(BUILD) \
	  TARNEL_DEMO_PROGRAM=$(abspath $(BUILD))/tests/support/site/tarnel_screen_pictures \
	  ./scripts/demo.sh --out $(abspath $(if $(MINIMUM),$(BUILD)/pictures-minimum,docs)) $(if $(ONLY),--only $(ONLY)) \
	  $(if $(MINIMUM),--minimum)
	@$(if $(MINIMUM),,./scripts/check-pictures.py --taken-since $(BUILD)/pictures-started)

# Every peer is installed by deps, so here a test whose peer is missing fails instead of being skipped. The
# build treats a warning in our code as an error, every file of ours must compile on its own, outside its
# unity batch, and the tree under clang (scripts/check-files-alone.py: only what changed since the checks
# recorded in scripts/files-alone.verified, which this run brings up to date: commit it with the change). A
# failed run ends with what failed (scripts/failure-summary.py), so a log cut in its middle still shows it.
test: configure
	@grep -qx 'TARNEL_WERROR:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DTARNEL_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	./scripts/check-files-alone.py $(BUILD) $(JOBS)
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen TARNEL_REQUIRE_PEERS=1 ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  || { $(CURDIR)/scripts/failure-summary.py . ; exit 1; }

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks
	mkdir -p $(BENCH_BUILD)/results
	@set -e; for b in $(BENCH_BUILD)/bench/*_bench; do \
	  [ -x "$$b" ] || continue; n=$$(basename $$b); echo "== $$n"; \
	  $$b --benchmark_out=$(BENCH_BUILD)/results/$$n.json --benchmark_out_format=json; done

# The program's stalls along the daily paths against the demo site, under Xvfb (bench/stall/stall.sh): per step
# the worst and 99th-percentile lateness of the main loop, RUNS runs (3).
stall: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target tarnel tarnel_demo_site tarnel_stall_probe
	./bench/stall/stall.sh $(or $(RUNS),3) $(BENCH_BUILD)

# Builds every fuzz target with libFuzzer (those programs and what they link alone) and runs each for FUZZ_SECONDS, JOBS at a time (scripts/fuzz.sh);
# FUZZ_SECONDS=0 only builds them.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_FUZZ=ON -DTARNEL_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@if [ "$(FUZZ_SECONDS)" != 0 ]; then ./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS); else \
	  echo "fuzz programs are in $(FUZZ_BUILD)/tests/fuzz; run one with its corpus folder, e.g."; \
	  echo "  $(FUZZ_BUILD)/tests/fuzz/<target>_fuzz -max_total_time=60 tests/fuzz/corpus/<target>"; fi

# The threaded tests under ThreadSanitizer. Qt and GLib are not instrumented: what they allocate, copy or free
# between their own threads is left to them (ignore_noninstrumented_modules). Our work handed between threads
# through Qt's queues is ordered for the tool by the hand-over (src/foundation/HandOver.h); tests/tsan.supp is
# only for Qt's and GLib's own internals. Each test may run four times its usual time before CTest ends it
# (TARNEL_TEST_TIMEOUT_SCALE): the tool slows everything it watches.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_BENCH=OFF -DTARNEL_TEST_TIMEOUT_SCALE=4 \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_PROGRAMS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  TARNEL_REQUIRE_PEERS=1 ctest --output-on-failure -j $(JOBS) -R '^($(TSAN_TESTS))$$'

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer: memory read after it was freed or outside
# its block, which the normal build usually reads right anyway, and undefined behaviour. A report of either
# fails its test. Leaks are not looked for (the libraries' own would drown ours); tests/ubsan.supp is only for
# Qt's headers. The session library's test is left out: the type checks make the session name liblinphone++'s
# types, which keeps that library a dependency the test rightly says it must not be.
asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_BENCH=OFF -DTARNEL_TEST_TIMEOUT_SCALE=3 \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS="detect_leaks=0:halt_on_error=1" \
	  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/tests/ubsan.supp" \
	  QT_QPA_PLATFORM=offscreen TARNEL_REQUIRE_PEERS=1 ctest --output-on-failure -j $(JOBS) --timeout 1800 \
	  -E '^front_session_library_itest$$'

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
