# What the demo's stop removes and its --check-clean lists
# (scripts/demo-leftovers), checked against a demo made up in namespaces of
# the test's own. Needs root; skips itself (77) without it.
find_program(QV_PYTHON3 python3)
if(QV_PYTHON3)
  add_test(NAME demo.leftovers COMMAND ${QV_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/demo-leftovers/check.py)
  set_tests_properties(demo.leftovers PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
else()
  message(STATUS "demo leftovers test: python3 missing (run scripts/setup); not registered")
endif()
