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
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  if(NOT TARGET corvane_fuzzers)
    add_custom_target(corvane_fuzzers)
  endif()
  # One tree serves the fuzz targets and the sanitized unit tests, all with
  # both sanitizers. What a fuzz target runs (the target and every library it
  # links) also carries libFuzzer's coverage hooks, optimised so that a brief
  # run tries many inputs; the rest (the console, the tests) needs neither
  # and compiles in about a third of the time at the tree's own level
  # (scripts/fuzz: -O0). The sanitizer runtime supplies the hooks' callbacks
  # to a test that links a library carrying them.
  set(CORVANE_FUZZ_COVERAGE_FLAGS -O1 -fsanitize=fuzzer-no-link CACHE STRING
    "Compile flags of the fuzz targets and of every library they link")
  cmake_language(DEFER CALL _corvane_fuzz_coverage)
endif()

# Gives the coverage flags to every fuzz target and to what it links, once
# every folder has made its targets.
function(_corvane_fuzz_coverage)
  get_property(pending GLOBAL PROPERTY CORVANE_FUZZ_TARGETS)
  set(closure "")
  while(pending)
    list(POP_FRONT pending target)
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY" OR target IN_LIST closure)
      continue()
    endif()
    list(APPEND closure ${target})
    get_target_property(links ${target} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(TARGET "${link}")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  foreach(target IN LISTS closure)
    target_compile_options(${target} PRIVATE ${CORVANE_FUZZ_COVERAGE_FLAGS})
  endforeach()
endfunction()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected from clang unless it claims C++20
  # concepts, which clang 16 implements well enough for that header.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

add_library(corvane_sanitize INTERFACE)
if(CORVANE_SANITIZE OR CORVANE_FUZZ)
  # Every report is fatal: a test or fuzz run that triggers one fails (the
  # fuzzer keeps the input).
  target_compile_options(corvane_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                                    -fno-omit-frame-pointer)
  target_link_options(corvane_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Precompiled headers: what nearly every translation unit includes, parsed
# once per tree instead of once per file. Two donors build them, one with the
# product's flags (the standard library) and one with the tests' (that, fmt
# and GoogleTest); every library, program and fuzz target reuses the first and
# every test the second. A header is valid wherever the flags agree and the
# definitions that differ between targets (fmt's, spdlog's, paths of helper
# programs) do not appear in it; gcc checks that (-Winvalid-pch, an error here).
# Off with g++ 12 by default: through a precompiled header it reports its
# middle-end warnings (-Wstringop-overread) inside the standard library's
# headers as if they were ours, which -Werror turns into failures. Nor does
# g++ gain from one: with the tests' header (116 MB) a batch of test files
# took more CPU time than without it, not less.
set(corvane_pch_default ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(corvane_pch_default OFF)
endif()
option(CORVANE_PCH "Precompile the common headers" ${corvane_pch_default})
set(CORVANE_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <optional> <set> <span> <string> <string_view> <utility> <variant> <vector>)
set(CORVANE_TEST_PCH_HEADERS ${CORVANE_PCH_HEADERS} <fmt/format.h> <gtest/gtest.h>)

# corvane_precompile(TARGET product|test)
function(corvane_precompile name kind)
  if(NOT CORVANE_PCH)
    return()
  endif()
  set(donor corvane_pch_${kind})
  if(NOT TARGET ${donor})
    file(WRITE ${PROJECT_BINARY_DIR}/pch/${kind}.cpp "// The donor of the shared precompiled header.\n")
    add_library(${donor} STATIC ${PROJECT_BINARY_DIR}/pch/${kind}.cpp)
    target_link_libraries(${donor} PRIVATE corvane_warnings corvane_sanitize)
    if(kind STREQUAL "test")
      target_link_libraries(${donor} PRIVATE GTest::gtest fmt::fmt)
      target_compile_options(${donor} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:${CORVANE_TEST_FLAGS}>")
      target_precompile_headers(${donor} PRIVATE ${CORVANE_TEST_PCH_HEADERS})
    else()
      target_precompile_headers(${donor} PRIVATE ${CORVANE_PCH_HEADERS})
    endif()
  endif()
  target_precompile_headers(${name} REUSE_FROM ${donor})
  # A source given flags of its own (an -O level, say) cannot use a header
  # built without them; its folder sets those after this call, so look once
  # the folder is done.
  # (DEFER reads its arguments when the call runs, hence the EVAL.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _corvane_pch_skip_own_flags [[${name}]])")
endfunction()

function(_corvane_pch_skip_own_flags name)
  get_target_property(sources ${name} SOURCES)
  foreach(source IN LISTS sources)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(flags ${source} COMPILE_FLAGS)
    if(options OR flags)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Test code needs neither -O2 nor full debug information to catch faults;
# the product's libraries and programs keep the build type's flags. A Debug
# build keeps its own. -Og compiles test batches 15-25% faster than -O1
# (-O0 is no faster than -O1: it emits more code).
set(CORVANE_TEST_FLAGS -Og -g1 CACHE STRING "Compile flags of test sources (not in Debug builds)")

# Test files compile in batches of this many (see corvane_test): fewer
# batches cost less CPU, larger ones more memory a compile and less to spread
# over the cores.
option(CORVANE_TEST_UNITY "Compile each test binary's files in batches" ON)
set(CORVANE_TEST_UNITY_BATCH 8 CACHE STRING "Test files a batch (CORVANE_TEST_UNITY)")

# Library files compile in batches too: most of a file's compile is parsing
# the headers it shares with its neighbours.
option(CORVANE_LIBRARY_UNITY "Compile each library's files in batches" ON)
set(CORVANE_LIBRARY_UNITY_BATCH 4 CACHE STRING "Library files a batch (CORVANE_LIBRARY_UNITY)")

# corvane_library(NAME SOURCES... [DEPS ...] [PUBLIC_DEPS ...])
# Headers sit beside the sources; consumers include them as "libs/<dir>/x.hpp".
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE corvane_warnings ${ARG_DEPS}
                                PUBLIC corvane_sanitize ${ARG_PUBLIC_DEPS})
  corvane_precompile(${name} product)
  if(CORVANE_LIBRARY_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _corvane_batches [[${name}]] ${CORVANE_LIBRARY_UNITY_BATCH})")
  endif()
endfunction()

# corvane_program(NAME SOURCES... [DEPS ...])
function(corvane_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE corvane_warnings corvane_sanitize ${ARG_DEPS})
  corvane_precompile(${name} product)
endfunction()

# corvane_test(NAME LABEL [ONE_ENTRY] [PROCESSORS N] [PROCESSORS_OF FILTER N ...] [COST N]
#              [SHARDS N] SOURCES... [DEPS ...])
# LABEL is unit, lab or browser. Every test links the test support
# (tests/support: programs, scratch directories, scratch namespaces). Every
# test binary's cases are registered individually with ctest, carrying the
# label; with ONE_ENTRY the binary is one ctest entry instead, for suites whose
# set-up (a peer started per suite) would otherwise be repeated for every case.
# PROCESSORS: the ctest slots the test (each case, without ONE_ENTRY) takes
# from the others. scripts/test gives ctest two slots a core, since most tests
# wait; a test that keeps cores busy and is judged by what it gets done in a
# time (a browser walk, a flood beside a normal client) asks for two slots a
# core it keeps busy, so that ctest does not start others on those cores.
# ctest lowers a number above its -j to the -j: such a test then runs alone.
# PROCESSORS_OF: the cases a GoogleTest filter selects take N slots each
# instead (pairs of FILTER and N; the first filter that selects a case).
# COST: what ctest takes each case to cost where it has no timings yet
# (it starts the costliest first).
# SHARDS: where binaries are ctest entries (below), the binary is N entries
# instead, each one of GoogleTest's shards of its cases (every case in exactly
# one), so that a suite that takes minutes under a sanitizer does not end its
# phase alone on one core.
# Browser tests ask for CORVANE_BROWSER_PROCESSORS unless they say otherwise.
set(CORVANE_BROWSER_PROCESSORS 4 CACHE STRING
  "ctest slots of a browser test: headless chromium, node and the console keep two cores busy")
# What a ctest entry runs: each case of a test binary on its own (cases), or
# each binary whole (binaries). The sanitizer trees take binaries: a process
# under a sanitizer costs some 0.1 s to start and end, and a suite's set-up is
# done once, so on two cores their tests ran in three fifths of the time.
# scripts/test's whole run takes them for the main tree too (a case there
# costs some 30 ms of CPU to start); a selection takes cases.
set(CORVANE_TEST_ENTRIES cases CACHE STRING "ctest entries of a test binary: cases or binaries")
set_property(CACHE CORVANE_TEST_ENTRIES PROPERTY STRINGS cases binaries)
function(corvane_test name label)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ONE_ENTRY" "PROCESSORS;COST;SHARDS" "SOURCES;DEPS;PROCESSORS_OF" ${ARGN})
  if(NOT ARG_PROCESSORS AND label STREQUAL "browser")
    set(ARG_PROCESSORS ${CORVANE_BROWSER_PROCESSORS})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE corvane_warnings corvane_sanitize
                        GTest::gtest GTest::gtest_main corvane_test_support ${ARG_DEPS})
  target_compile_options(${name} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:${CORVANE_TEST_FLAGS}>")
  corvane_precompile(${name} test)
  # Test files of one binary compile in batches: the headers they share
  # (GoogleTest, fmt, the field tables) are parsed and instantiated once per
  # batch rather than once per file. Sources get flags of their own after
  # this call, so the batches are made once the folder is done.
  if(CORVANE_TEST_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _corvane_batches [[${name}]] ${CORVANE_TEST_UNITY_BATCH})")
  endif()
  # The checkout reaches the test at run time (tests/support/paths.hpp), not on
  # its compile line, so that another checkout's build reuses the compiler
  # cache; the build tree is where the test binary lives.
  # Lab tests run beside each other: each process brings up a lab of its own
  # (lab/lab_fixture.hpp: namespaces, run directory and sockets under a
  # prefix of its pid; its addresses exist only inside its namespaces, which
  # no link joins to the host's or another lab's), as the demo does under
  # its own prefix. scripts/test runs them in a phase of their own, not
  # beside the unit tests: they wait on real peers (ARP replies, lldpd,
  # snmpd, deliveries) within fixed windows, and with the unit tests running
  # two a core beside them those windows were missed on a loaded machine.
  set(properties LABELS ${label} ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_PROCESSORS)
    list(APPEND properties PROCESSORS ${ARG_PROCESSORS})
  endif()
  # Lab suites and those with PROCESSORS_OF stay one entry a case whatever the
  # tree asks: each lab case brings up a lab of its own beside the others, and
  # a case's slots are ctest's only way to keep the cores it loads.
  set(whole ${ARG_ONE_ENTRY})
  if(CORVANE_TEST_ENTRIES STREQUAL "binaries" AND NOT label STREQUAL "lab" AND NOT ARG_PROCESSORS_OF)
    set(whole ON)
  endif()
  if(whole)
    # A whole suite (a browser walk among them) takes 10 to 30 s where a
    # case takes under one. ctest starts the costliest entries first, but a
    # fresh tree has no timings of its own: without a cost they start in
    # declaration order, the console's last, and the phase ends waiting on them.
    # Binaries run whole are costed by their test files, so that the long
    # ones start first.
    if(ARG_ONE_ENTRY)
      list(APPEND properties COST 30)
    else()
      list(LENGTH ARG_SOURCES files)
      list(APPEND properties COST ${files})
    endif()
    if(ARG_ONE_ENTRY OR NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
      add_test(NAME ${name} COMMAND ${name})
      set_tests_properties(${name} PROPERTIES ${properties})
    else()
      math(EXPR last "${ARG_SHARDS} - 1")
      foreach(shard RANGE ${last})
        set(entry ${name}.shard-${shard}-of-${ARG_SHARDS})
        add_test(NAME ${entry} COMMAND ${name})
        set_tests_properties(${entry} PROPERTIES ${properties})
        set_property(TEST ${entry} APPEND PROPERTY ENVIRONMENT
                     GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${shard})
      endforeach()
    endif()
  else()
    if(ARG_COST)
      list(APPEND properties COST ${ARG_COST})
    endif()
    # A parameterised case is named by its generator (or its index), never
    # by its value: GoogleTest prints a struct's bytes, pointers among them,
    # and a name that changes with every build loses ctest's timings of it.
    set(pretty NO_PRETTY_VALUES)
    # The cases are listed when ctest runs, not when the binary links: after
    # scripts/test has run a tree's binaries whole, a selection (cases) finds
    # no binary to relink, so only ctest can list them.
    set(pretty ${pretty} DISCOVERY_MODE PRE_TEST)
    # Each filter of PROCESSORS_OF is a discovery of its own, the rest one more.
    set(others "")
    while(ARG_PROCESSORS_OF)
      list(POP_FRONT ARG_PROCESSORS_OF filter slots)
      gtest_discover_tests(${name}
        TEST_PREFIX "${name}."
        TEST_FILTER "${filter}${others}" ${pretty}
        PROPERTIES ${properties} PROCESSORS ${slots}
        DISCOVERY_TIMEOUT 60)
      if(others)
        string(APPEND others ":${filter}")
      else()
        set(others "-${filter}")
      endif()
    endwhile()
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}."
      TEST_FILTER "*${others}" ${pretty}
      PROPERTIES ${properties}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Writes the batches of a target, SIZE files each: each includes its files by
# their path in the checkout (CMake's own unity files name them by absolute
# path, which would tie the compiler cache to one checkout). A source with
# flags of its own, or outside the checkout, compiles alone, as does a batch
# of one, and so does a generated source (a batch would not wait for it) or
# one in the build tree. SKIP_UNITY_BUILD_INCLUSION also keeps a source alone.
function(_corvane_batches name size)
  get_target_property(sources ${name} SOURCES)
  get_target_property(dir ${name} SOURCE_DIR)
  set(kept "")
  set(members "")
  set(batches "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(flags ${source} COMPILE_FLAGS)
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    get_source_file_property(alone ${source} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${source} GENERATED)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inside)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE built)
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$" OR options OR flags OR definitions OR alone OR generated OR built
       OR NOT inside)
      list(APPEND kept ${source})
      continue()
    endif()
    list(APPEND members ${source})
    list(LENGTH members count)
    if(count EQUAL size)
      _corvane_batch(${name} "${members}" batches kept)
      set(members "")
    endif()
  endforeach()
  _corvane_batch(${name} "${members}" batches kept)
  set_property(TARGET ${name} PROPERTY SOURCES ${kept} ${batches})
endfunction()

function(_corvane_batch name members batches_var kept_var)
  list(LENGTH members count)
  if(count EQUAL 0)
    return()
  endif()
  if(count EQUAL 1)
    set(${kept_var} ${${kept_var}} ${members} PARENT_SCOPE)
    return()
  endif()
  get_target_property(dir ${name} SOURCE_DIR)
  set(content "// Generated: one compile for these files.\n")
  foreach(source IN LISTS members)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    string(APPEND content "#include \"${path}\"\n")
  endforeach()
  list(LENGTH ${batches_var} index)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches/batch_${index}.cpp)
  # Written only when it changes, so a configure does not rebuild it.
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
  # g++ takes the included files for headers and warns where a type of
  # theirs holds one from an unnamed namespace, which is right in a source.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${batches_var} ${${batches_var}} ${file} PARENT_SCOPE)
endfunction()

# corvane_fuzzer(NAME SOURCES... DEPS ...): libFuzzer target, only with
# CORVANE_FUZZ; the tree's test binaries build beside them.
function(corvane_fuzzer name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE corvane_sanitize ${ARG_DEPS})
  corvane_precompile(${name} product)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/fuzz)
  add_dependencies(corvane_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_TARGETS ${name})
endfunction()
