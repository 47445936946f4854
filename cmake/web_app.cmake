# The dashboard web app (desktop/): built with npm into desktop/dist/app
# before the daemon embeds it, and its tests registered with ctest. Without
# npm or desktop/node_modules (scripts/setup installs both) nothing is built
# here: the daemon embeds a dist/app that is already there, else the stub.
find_program(QV_NPM npm)
find_program(QV_NODE node)
set(QV_WEB_DIR ${CMAKE_SOURCE_DIR}/desktop)
set(QV_WEB_APP_STAMP "")
if(QV_NPM AND QV_NODE AND EXISTS ${QV_WEB_DIR}/node_modules/.package-lock.json)
  file(GLOB_RECURSE qv_web_src CONFIGURE_DEPENDS ${QV_WEB_DIR}/src/*)
  set(QV_WEB_APP_STAMP ${CMAKE_BINARY_DIR}/gen/web_app.stamp)
  add_custom_command(OUTPUT ${QV_WEB_APP_STAMP}
    COMMAND ${QV_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${QV_WEB_APP_STAMP}
    WORKING_DIRECTORY ${QV_WEB_DIR}
    DEPENDS ${qv_web_src} ${QV_WEB_DIR}/index.html ${QV_WEB_DIR}/package.json ${QV_WEB_DIR}/package-lock.json
            ${QV_WEB_DIR}/vite.config.ts ${QV_WEB_DIR}/tsconfig.json
    COMMENT "Building the dashboard web app")
  add_custom_target(qv_web_app DEPENDS ${QV_WEB_APP_STAMP})
  add_test(NAME dashboard.unit COMMAND ${QV_NPM} run --silent test:unit WORKING_DIRECTORY ${QV_WEB_DIR})
  set_tests_properties(dashboard.unit PROPERTIES TIMEOUT 120)
  # The daemon program with the online address a front door would give, so
  # that the walk can sign in there through a TLS front of its own.
  qv_program(qv_dashboard_walk_daemon OUTPUT dashboard-walk-daemon
    SOURCES ${QV_WEB_DIR}/test/browser/online_daemon.cpp DEPS qv_qvd qv_errors)
  # The browser walk starts its own daemon and Chromium; 77 means it could
  # not run here (not root, or no Chromium).
  add_test(NAME dashboard.browser
    COMMAND ${QV_NODE} test/browser/run.mjs --daemon $<TARGET_FILE:qv_dashboard_walk_daemon>
            --client $<TARGET_FILE:qv_main>
            --out ${CMAKE_BINARY_DIR}/artifacts/dashboard
    WORKING_DIRECTORY ${QV_WEB_DIR})
  set_tests_properties(dashboard.browser PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
else()
  message(STATUS "dashboard web app: npm or desktop/node_modules missing (run scripts/setup); "
                 "the daemon embeds desktop/dist/app as it is, or the page that says it was not built")
endif()
