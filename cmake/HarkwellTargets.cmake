# Helpers that give every library, program and test the same warnings and layout.

# Test programs compile in unity batches: their files share the same heavy headers (GoogleTest,
# Asio, the engine), which a batch parses once. A test file's file-local names are its own, named
# after its subject where another file of its program has the same name, so that any files of a
# program may share a batch; a file that must not (one whose macros would meet other files'
# names) opts out with zc_unity_exclude().
option(HARKWELL_UNITY_TESTS "Compile test programs in unity batches" ON)
set(HARKWELL_UNITY_BATCH 16 CACHE STRING "Test source files per unity batch")

# zc_unity(<target>): compiles a test program in unity batches.
function(zc_unity target)
  if(HARKWELL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${HARKWELL_UNITY_BATCH})
    # In a batch every test file is an included file, so GCC takes a coroutine frame over a
    # file-local lambda for a header's type with internal linkage; it is not one.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# zc_unity_exclude(<file> ...): compiles these test files on their own.
function(zc_unity_exclude)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# The programs a user runs; `cmake --build <dir> --target programs` builds them without any test
# or benchmark.
if(NOT TARGET programs)
  add_custom_target(programs)
endif()

# Every program's executable goes into one folder, build/bin, as in an installation: the desktop
# finds harkwell-host and harkwell-mcp beside itself. Plug-ins keep their own bundle layout.
set(HARKWELL_PROGRAM_DIR "${CMAKE_BINARY_DIR}/bin" CACHE INTERNAL "Where the programs are built")

# zc_program(<target>): marks a target as one of the programs.
function(zc_program target)
  add_dependencies(programs ${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${HARKWELL_PROGRAM_DIR}")
  endif()
endfunction()

function(zc_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(HARKWELL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zc_library(<target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Public headers live in include/, sources in src/.
function(zc_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  zc_warnings(${target})
endfunction()

# zc_test(<target> SOURCES ... LIBS ... [FIXTURES ...] [SERIAL]): one GoogleTest binary, each test
# a ctest entry. FIXTURES names ctest fixtures (set-up tests) every one of its tests requires;
# SERIAL runs its tests alone (timing-sensitive tests with real sound servers); WRAPPER is a
# command the program runs under (for example one that gives it a namespace of its own).
function(zc_test target)
  if(NOT HARKWELL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;FIXTURES;WRAPPER" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_WRAPPER)
    # Listing and running the tests go through the wrapper command: `<wrapper...> <program> ...`.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_WRAPPER}")
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} zc_test_scratch GTest::gtest GTest::gmock
                        GTest::gtest_main)
  zc_warnings(${target})
  # Test programs are optimised less than the libraries they test: their own code is assertions
  # and fixtures, and -O1 cuts a third of the time to compile them. The libraries, and so the code
  # under test, keep the build type's optimisation.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  zc_unity(${target})
  set(fixtures)
  if(ARG_FIXTURES)
    set(fixtures FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZC_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}" RUN_SERIAL ${serial} ${fixtures})
endfunction()

# zc_bench(<target> SOURCES ... LIBS ...): one Google Benchmark program under bench/.
function(zc_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  zc_warnings(${target})
endfunction()
