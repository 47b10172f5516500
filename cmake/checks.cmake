# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The pellsorn authors
# checks.cmake - builds for the checkers: the daemon under AddressSanitizer and
# UndefinedBehaviorSanitizer, and libFuzzer targets for the two judgements the daemon makes
# on outside input and for the client's escaping of device names. tests/CMakeLists.txt registers the fuzz
# targets' runs, and scripts/test-checks drives
# them.

option(PELLSORN_SANITIZE "build the daemon, its core and the unit tests with ASan and UBSan" OFF)
option(PELLSORN_FUZZ "build the libFuzzer targets (clang only; implies PELLSORN_SANITIZE)" OFF)

if(PELLSORN_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PELLSORN_FUZZ needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
endif()

if(PELLSORN_SANITIZE OR PELLSORN_FUZZ)
  # No recovery: the first finding ends the process, so it cannot scroll past unnoticed.
  set(pellsorn_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  # PUBLIC on the core, so whatever links it (daemon, unit tests, fuzz targets) is built and
  # linked with the same runtime.
  target_compile_options(pellsorn_core PUBLIC ${pellsorn_sanitize})
  target_link_options(pellsorn_core PUBLIC ${pellsorn_sanitize})
  target_compile_options(pellsorn_probe_core PUBLIC ${pellsorn_sanitize})
  target_link_options(pellsorn_probe_core PUBLIC ${pellsorn_sanitize})
endif()

if(PELLSORN_FUZZ)
  # Coverage feedback for the fuzzer only in the code under test; -fsanitize=fuzzer on the
  # targets themselves adds libFuzzer's main.
  target_compile_options(pellsorn_core PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(pellsorn_probe_core PRIVATE -fsanitize=fuzzer-no-link)
  # Each target and the core whose code it drives: the daemon's two judgements, the client's
  # escaping of what devices send.
  set(fuzz_core_probe pellsorn_core)
  set(fuzz_core_first_word pellsorn_core)
  set(fuzz_core_escape pellsorn_probe_core)
  set(PELLSORN_FUZZ_TARGETS probe first_word escape)
  # The reply judgement the client and the name-service module share.
  set(fuzz_core_reply pellsorn_probe_core)
  list(APPEND PELLSORN_FUZZ_TARGETS reply)
  foreach(target ${PELLSORN_FUZZ_TARGETS})
    add_executable(fuzz_${target} tests/fuzz/fuzz_${target}.cpp)
    target_compile_options(fuzz_${target} PRIVATE ${PELLSORN_WARNINGS} -fsanitize=fuzzer)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${target} PRIVATE ${fuzz_core_${target}})
  endforeach()
endif()
