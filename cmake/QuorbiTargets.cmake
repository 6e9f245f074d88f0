# One call per library, executable and test, so that compile options and
# warnings are defined once for the whole tree.

set(QUORBI_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough)

add_library(quorbi_options INTERFACE)
target_compile_features(quorbi_options INTERFACE cxx_std_20)
target_compile_options(quorbi_options INTERFACE ${QUORBI_WARNINGS})
if(QUORBI_WERROR)
  target_compile_options(quorbi_options INTERFACE -Werror)
endif()
target_compile_definitions(quorbi_options INTERFACE _GNU_SOURCE)
target_include_directories(quorbi_options INTERFACE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/generated)

# quorbi_library(NAME SOURCES ... [DEPS ...])
function(quorbi_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC quorbi_options ${ARG_DEPS})
endfunction()

# quorbi_executable(NAME SOURCES ... [DEPS ...]); lands in build/bin.
function(quorbi_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quorbi_options ${ARG_DEPS})
  if(QUORBI_SANITIZE)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SecureStartLeakCheck.cpp)
  endif()
endfunction()

# quorbi_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest
# binary, registered with CTest test by test.
function(quorbi_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quorbi_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(QUORBI_SANITIZE)
    # A few tests cannot run under the sanitizers' runtime and skip, saying why.
    target_compile_definitions(${name} PRIVATE QUORBI_SANITIZED=1)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# quorbi_position_independent(NAME): NAME is linked into the client's shared
# library too, so its code is position-independent and its symbols are hidden
# unless marked as part of that library's interface.
function(quorbi_position_independent name)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
