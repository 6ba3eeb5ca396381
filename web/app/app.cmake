# corvane_web: the console's request chain and `serve`; the corvane-web program;
# the tests of both.

# The console's chain, routes and serve.
corvane_library(corvane_web
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app.cpp ${CMAKE_CURRENT_LIST_DIR}/serve.cpp
          ${CMAKE_CURRENT_LIST_DIR}/serve_cli.cpp
  DEPS corvane_sys
  PUBLIC_DEPS corvane_web_http corvane_web_core corvane_web_identity corvane_control fmt::fmt)

corvane_program(corvane-web
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  DEPS corvane_web)

corvane_test(web_engine_tests unit SHARDS 2
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/curl_exchange.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/chain_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/serve_test.cpp
  DEPS corvane_web)
corvane_test(web_drain_tests unit ONE_ENTRY PROCESSORS 2
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/curl_exchange.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/drain_test.cpp
  DEPS corvane_web)
foreach(t web_engine_tests web_drain_tests)
  if(TARGET ${t})
    add_dependencies(${t} corvane-web)
  endif()
endforeach()
