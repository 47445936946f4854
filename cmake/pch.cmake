# Precompiled headers for the largest components: the standard and library
# headers that nearly every one of their files parses (the JSON library's
# whole header above all, and GoogleTest with GoogleMock in their tests).
# Only outside headers go in: ours stay as each file includes them, so a
# helper of one file never meets a name from a header it does not include.
set(QV_PCH_COMMON <string> <string_view> <vector> <map> <set> <functional> <optional> <memory>
  <chrono> <mutex> <thread> <atomic> <algorithm> <filesystem> <fstream>
  <fmt/format.h> <nlohmann/json.hpp> <re2/re2.h>)

# qv_precompile(<target> [TEST]): TEST adds GoogleTest and GoogleMock.
# Only the Debug build (where the tests are built, and built most) uses
# them: at -O3, GCC 12 inlines differently through a precompiled header and
# its string bounds warnings fire on the standard library's own code.
function(qv_precompile name)
  cmake_parse_arguments(A "TEST" "" "" ${ARGN})
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  set(headers ${QV_PCH_COMMON})
  if(A_TEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()
