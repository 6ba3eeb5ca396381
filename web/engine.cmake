# corvane_web: the HTTP/1.1 and HTTP/2 engine (web/http/), the request chain,
# the routes, `serve`; the corvane-web program and the engine's tests.
if(NOT TARGET Boost::headers)
  find_package(Boost 1.81 REQUIRED CONFIG)
endif()
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# The engine alone: no sessions, pages or daemon, so its tests and the
# benchmark can drive it with any handler.
corvane_library(corvane_web_http
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http/message.cpp ${CMAKE_CURRENT_SOURCE_DIR}/http/server.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/http/connection.cpp ${CMAKE_CURRENT_SOURCE_DIR}/http/tls.cpp
  DEPS corvane_sys spdlog::spdlog
  PUBLIC_DEPS Boost::headers PkgConfig::NGHTTP2 OpenSSL::SSL OpenSSL::Crypto fmt::fmt Threads::Threads)
target_compile_definitions(corvane_web_http PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# The console's chain, routes and serve.
corvane_library(corvane_web
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app.cpp ${CMAKE_CURRENT_SOURCE_DIR}/serve.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/serve_cli.cpp
  DEPS corvane_sys
  PUBLIC_DEPS corvane_web_http corvane_web_core corvane_web_identity corvane_control fmt::fmt)

corvane_program(corvane-web
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  DEPS corvane_web)

corvane_test(web_engine_tests unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/chain_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/serve_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/transport_test.cpp
  DEPS corvane_web)
corvane_test(web_drain_tests unit ONE_ENTRY
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/drain_test.cpp
  DEPS corvane_web)
# Hostile clients against the real program (web/tests/hostile.py): it starts
# its own console and holds a full connection table, so it stays out of the
# sanitizer trees' lists.
corvane_test(web_hostile_tests unit ONE_ENTRY
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/hostile_test.cpp
  DEPS web_console_harness)
foreach(t web_engine_tests web_drain_tests web_hostile_tests)
  if(TARGET ${t})
    add_dependencies(${t} corvane-web)
  endif()
endforeach()

# The browser harness: headless chromium driven by playwright-core (npm ci by
# web/tests/browser/setup) against a small application of the public routes.
if(CORVANE_TESTS)
  corvane_program(web_browser_app
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/browser_app.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp
    DEPS corvane_web corvane_test_support)
  corvane_test(web_browser_tests browser ONE_ENTRY
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/browser_test.cpp
    DEPS corvane_test_support)
  add_dependencies(web_browser_tests web_browser_app)

  # Sign-in against the real program in a namespace of its own (root).
  corvane_test(web_signin_browser_tests browser ONE_ENTRY
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/signin_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/signin_console.cpp
    DEPS corvane_test_support fmt::fmt)
  add_dependencies(web_signin_browser_tests corvane-web)
  set_tests_properties(web_signin_browser_tests PROPERTIES LABELS "browser;lab")
endif()
