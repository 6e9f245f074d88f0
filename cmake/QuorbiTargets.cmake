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
target_include_directories(quorbi_options INTERFACE ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/generated)

# The layering, as the compiler sees it. No target sees src/ as a whole: a
# module's headers are reached, spelt "M/Header.h" as everywhere, through an
# include directory of the build tree that holds links to the public headers
# of src/M alone, and only by the targets that link one of M's libraries;
# "M/internal/Header.h" through another that only M's own libraries (and,
# with quorbi_internal_headers, a test of those internals) are given. So an
# include of a module one does not link, or of another module's internals,
# fails to compile.
set(QUORBI_LAYERS_DIR ${PROJECT_BINARY_DIR}/layers)

# quorbi_module_headers(MODULE): lays out the two include directories of
# src/MODULE (once per configure) and names them in
# quorbi_<MODULE>_public_headers and quorbi_<MODULE>_internal_headers.
function(quorbi_module_headers module)
  set(public ${QUORBI_LAYERS_DIR}/${module}/public)
  set(internal ${QUORBI_LAYERS_DIR}/${module}/internal)
  get_property(done GLOBAL PROPERTY quorbi_layered_${module})
  if(NOT done)
    set_property(GLOBAL PROPERTY quorbi_layered_${module} TRUE)
    file(REMOVE_RECURSE ${QUORBI_LAYERS_DIR}/${module})
    file(MAKE_DIRECTORY ${public}/${module} ${internal}/${module})
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${module}/*.h)
    foreach(header ${headers})
      get_filename_component(headerName ${header} NAME)
      file(CREATE_LINK ${header} ${public}/${module}/${headerName} SYMBOLIC)
    endforeach()
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${module}/internal)
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${module}/internal ${internal}/${module}/internal SYMBOLIC)
    endif()
  endif()
  set(quorbi_${module}_public_headers ${public} PARENT_SCOPE)
  set(quorbi_${module}_internal_headers ${internal} PARENT_SCOPE)
endfunction()

# quorbi_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]): a library of
# the module whose directory under src/ calls it. DEPS are what its public
# headers use, and so what its users see too; PRIVATE_DEPS only its sources.
function(quorbi_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC quorbi_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT where MATCHES "^\\.\\." AND NOT where STREQUAL "" AND NOT where MATCHES "/")
    quorbi_module_headers(${where})
    target_include_directories(${name}
      PUBLIC ${quorbi_${where}_public_headers} PRIVATE ${quorbi_${where}_internal_headers})
  endif()
endfunction()

# quorbi_internal_headers(TARGET MODULE): lets TARGET, a test or benchmark of
# MODULE's internals, include "MODULE/internal/...". Nothing in src/ uses it.
function(quorbi_internal_headers target module)
  quorbi_module_headers(${module})
  target_include_directories(${target} PRIVATE ${quorbi_${module}_internal_headers})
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
