# Shared helpers for the component CMakeLists.

# Warnings as errors on our own code only.
add_library(corvane_warnings INTERFACE)
if(CORVANE_FUZZ)
  # The fuzz build uses clang, whose warnings differ; it is not the gate.
  target_compile_options(corvane_warnings INTERFACE -Wall -Wextra)
else()
  target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
  # g++ 12 reports std::variant and std::optional members as maybe-uninitialized
  # at -O2 where they are not (a known false positive of that release).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(corvane_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
if(CORVANE_FUZZ AND NOT TARGET corvane_fuzzers)
  add_custom_target(corvane_fuzzers)
endif()

add_library(corvane_sanitize INTERFACE)
if(CORVANE_SANITIZE)
  # Every report is fatal: a test that triggers one fails.
  target_compile_options(corvane_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                                    -fno-omit-frame-pointer)
  target_link_options(corvane_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# corvane_library(NAME SOURCES... [DEPS ...] [PUBLIC_DEPS ...])
# Headers sit beside the sources; consumers include them as "libs/<dir>/x.hpp".
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE corvane_warnings ${ARG_DEPS}
                                PUBLIC corvane_sanitize ${ARG_PUBLIC_DEPS})
endfunction()

# corvane_program(NAME SOURCES... [DEPS ...])
function(corvane_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE corvane_warnings corvane_sanitize ${ARG_DEPS})
endfunction()

# corvane_test(NAME LABEL [ONE_ENTRY] SOURCES... [DEPS ...])
# LABEL is unit, lab or browser. Every test links the test support
# (tests/support: programs, scratch directories, scratch namespaces). Every
# test binary's cases are registered individually with ctest, carrying the
# label; with ONE_ENTRY the binary is one ctest entry instead, for suites whose
# set-up (a peer started per suite) would otherwise be repeated for every case.
function(corvane_test name label)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ONE_ENTRY" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE corvane_warnings corvane_sanitize
                        GTest::gtest GTest::gtest_main corvane_test_support ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Lab tests run one at a time: several labs coming up at once (lldpd,
  # snmpd and snmpsimd in each) starve one another on a small machine.
  set(properties LABELS ${label})
  if(label STREQUAL "lab")
    list(APPEND properties RESOURCE_LOCK corvane_lab)
  endif()
  if(ARG_ONE_ENTRY)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}."
      PROPERTIES ${properties}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# corvane_fuzzer(NAME SOURCES... DEPS ...): libFuzzer target, only with CORVANE_FUZZ.
function(corvane_fuzzer name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/fuzz)
  add_dependencies(corvane_fuzzers ${name})
endfunction()
