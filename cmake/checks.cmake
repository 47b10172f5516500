# checks.cmake - builds for the checkers: the daemon under AddressSanitizer and
# UndefinedBehaviorSanitizer, and libFuzzer targets for the two judgements the daemon makes
# on outside input and for the client's escaping of device names. scripts/test-checks drives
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

set(PELLSORN_FUZZ_SECONDS 60 CACHE STRING "how long each fuzz target runs under ctest")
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
  foreach(target probe first_word escape)
    add_executable(fuzz_${target} tests/fuzz/fuzz_${target}.cpp)
    target_compile_options(fuzz_${target} PRIVATE ${PELLSORN_WARNINGS} -fsanitize=fuzzer)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${target} PRIVATE ${fuzz_core_${target}})
    if(BUILD_TESTING)
      # New inputs go to the build folder and a failing input to fuzz-artifacts there; the
      # committed seeds are only read.
      set(found ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus/${target})
      file(MAKE_DIRECTORY ${found} ${CMAKE_CURRENT_BINARY_DIR}/fuzz-artifacts)
      add_test(NAME fuzz_${target}
        COMMAND fuzz_${target} -max_total_time=${PELLSORN_FUZZ_SECONDS} -print_final_stats=1
                -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/fuzz-artifacts/${target}-
                ${found} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${target})
      set_tests_properties(fuzz_${target} PROPERTIES LABELS fuzz)
    endif()
  endforeach()
endif()
