include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)

# Shared build rules for every component.

# Warnings and sanitizers come through interface targets so that the one
# program that must link statically (the job runner) can leave them out.
add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12's -Wrestrict takes libstdc++'s own copy inside a std::string
# assignment or insert of a short literal (s = ".", "-" + s) for an overlap
# of 2^63 bytes once optimised (GCC bug 105329, mended in GCC 13). Every one
# of the seventeen places it names here is such a line, so it is off for
# that compiler's optimised builds only; every other warning fails the build.
target_compile_options(qv_warnings INTERFACE
  $<$<AND:$<NOT:$<CONFIG:Debug>>,$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)

# clang's warnings are not GCC's: in the fuzz build (clang only) they are
# shown but fail nothing, since the tree's gate is the GCC build.
if(QV_FUZZ)
  target_compile_options(qv_warnings INTERFACE -Wno-error)
endif()

add_library(qv_sanitize INTERFACE)
# The undefined-behaviour checks leave out null and alignment: GCC emits one
# check with a static record for nearly every pointer use, and with the
# address sanitizer's padding those records were half of every program
# (600 MB of the largest's 1.1 GB; 6 GB of the programs' 12.5 GB). That is
# disk the tests of the room rules need free. A null dereference still ends
# in the address sanitizer's report, and x86-64 takes unaligned reads.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(qv_sanitize INTERFACE
    -fsanitize=address,undefined -fno-sanitize=null,alignment -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(qv_sanitize INTERFACE -fsanitize=address,undefined)
endif()
# After the options above, which would turn it on again: the fuzz build's
# clang leaves out one check (the top-level CMakeLists.txt says why). As a
# group, so that CMake doesn't drop it as a repeat of the same option in the
# top-level list.
if(QV_FUZZ)
  target_compile_options(qv_sanitize INTERFACE "SHELL:-fno-sanitize=function")
endif()

# qv_library(<target> SOURCES a.cpp ... [DEPS dep ...] [PUBLIC_DEPS dep ...])
# One static library per component folder; headers are included by their
# path from the source root ("base/err.h").
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC qv_warnings qv_sanitize ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

# qv_test(<target> SOURCES a_test.cpp ... [DEPS dep ...] [TIMEOUT seconds]
#         [PROCESSORS n] [OWN_MOUNTS])
# Test binaries run from their own folder so that relative fixtures work.
# Each test case may take 300 s unless TIMEOUT says otherwise. PROCESSORS
# is what one case keeps busy (a sandboxed walk runs builds and servers in
# gVisor): ctest -jN then runs fewer of them side by side, and starts them
# before the quick cases, since they are what the run waits for.
# OWN_MOUNTS: the binary's tests mount images, and each runs in a mount
# namespace of its own (testing/own_mounts.h says why).
function(qv_test name)
  cmake_parse_arguments(A "OWN_MOUNTS" "TIMEOUT;PROCESSORS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(extra)
  if(A_PROCESSORS)
    set(extra PROCESSORS ${A_PROCESSORS} COST 1000)
  endif()
  if(A_OWN_MOUNTS)
    add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/testing/own_mounts_main.cpp)
    set(main GTest::gtest)
  else()
    add_executable(${name} ${A_SOURCES})
    set(main GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE qv_warnings qv_sanitize ${A_DEPS} GTest::gmock ${main})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES TIMEOUT ${A_TIMEOUT} ${extra})
endfunction()

# qv_program(<target> OUTPUT <name> SOURCES ... DEPS ...)
function(qv_program name)
  cmake_parse_arguments(A "" "OUTPUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE qv_warnings qv_sanitize ${A_DEPS})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# qv_refuse_link(<target> <forbidden> ...)
# Fails the configure when <target> links any <forbidden> library, directly
# or through another library's dependencies. Checked once every component
# is added (a deferred call), so the order of discovery does not matter.
function(qv_refuse_link name)
  string(REPLACE ";" "," forbidden "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY QV_REFUSED_LINKS "${name}=${forbidden}")
  get_property(queued GLOBAL PROPERTY QV_REFUSED_LINKS_QUEUED)
  if(NOT queued)
    set_property(GLOBAL PROPERTY QV_REFUSED_LINKS_QUEUED TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qv_check_refused_links)
  endif()
endfunction()

# Every target <name> links, following libraries' own dependencies.
function(_qv_link_closure name out)
  set(seen)
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND deps ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND deps ${iface})
    endif()
    foreach(d ${deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      list(APPEND todo ${d})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_qv_check_refused_links)
  get_property(rules GLOBAL PROPERTY QV_REFUSED_LINKS)
  foreach(rule ${rules})
    string(REPLACE "=" ";" parts "${rule}")
    list(POP_FRONT parts name)
    string(REPLACE "," ";" forbidden "${parts}")
    _qv_link_closure(${name} linked)
    foreach(f ${forbidden})
      if(f IN_LIST linked)
        message(FATAL_ERROR "${name} must not link ${f}, yet its dependencies bring it in")
      endif()
    endforeach()
  endforeach()
endfunction()
