# The agent server driven by the official MCP client (tests/mcp-client):
# the daemon tests MCPClient* (a token, and standard input) and the OAuth
# connection test (an OAuth bearer) start a daemon and run the client
# script against it. Without npm, node or tests/mcp-client/node_modules (scripts/setup
# installs them) the test is not registered, and MCPClient* skips itself
# in the daemon's own test run.
set(QV_MCP_CLIENT_DIR ${CMAKE_SOURCE_DIR}/tests/mcp-client)
if(QV_NPM AND QV_NODE AND TARGET qv_daemon_test AND EXISTS ${QV_MCP_CLIENT_DIR}/node_modules/.package-lock.json)
  add_test(NAME mcp.client COMMAND $<TARGET_FILE:qv_daemon_test> --gtest_filter=MCPClient*.*:OAuthOnlineTest.AnAIAppConnects*)
  set_tests_properties(mcp.client PROPERTIES TIMEOUT 600 ENVIRONMENT QV_MCP_CLIENT_DIR=${QV_MCP_CLIENT_DIR})
else()
  message(STATUS "MCP client test: npm, node or tests/mcp-client/node_modules missing (run scripts/setup); not registered")
endif()
