# Test support the modules' tests share: the engine's test server, the fake
# daemon, the browser harness and every browser walk (browser/).
if(CORVANE_TESTS)
  # The stand-in daemon that the wrapper tests and every page test talk to.
  corvane_program(web_fake_daemon
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_daemon/fake_daemon.cpp
    DEPS corvane_control corvane_json corvane_sys)
  add_library(web_fake_daemon_client STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_daemon/fake_daemon_client.cpp)
  target_include_directories(web_fake_daemon_client PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(web_fake_daemon_client PRIVATE corvane_warnings
                        PUBLIC corvane_sanitize corvane_json corvane_sys corvane_test_support fmt::fmt)
  add_dependencies(web_fake_daemon_client web_fake_daemon)
endif()

# The browser harness: headless chromium driven by playwright-core (npm ci by
# web/tests/browser/setup) against a small application of the public routes.
if(CORVANE_TESTS)
  corvane_program(web_browser_app
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser/browser_app.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_support.cpp
            ${CMAKE_CURRENT_LIST_DIR}/curl_exchange.cpp
    DEPS corvane_web corvane_test_support)
  corvane_test(web_browser_tests browser ONE_ENTRY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser/browser_test.cpp
    DEPS corvane_test_support)
  add_dependencies(web_browser_tests web_browser_app)

  # Sign-in against the real program in a namespace of its own (root).
  corvane_test(web_signin_browser_tests browser ONE_ENTRY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser/signin_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/browser/signin_console.cpp
    DEPS corvane_test_support fmt::fmt)
  add_dependencies(web_signin_browser_tests corvane-web)
  set_tests_properties(web_signin_browser_tests PROPERTIES LABELS "browser;lab")
endif()

# The console harness: the fake daemon, a credential from init-admin's code
# and the real `corvane-web serve`, for page tests (curl) and browser walks
# (web/tests/browser/*_walk.mjs on common.mjs). Other pages' tests link it.
if(CORVANE_TESTS)
  add_library(web_console_harness STATIC
    ${CMAKE_CURRENT_LIST_DIR}/browser/console_harness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_support.cpp ${CMAKE_CURRENT_LIST_DIR}/curl_exchange.cpp)
  target_include_directories(web_console_harness PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(web_console_harness PRIVATE corvane_warnings
                        PUBLIC corvane_sanitize corvane_web web_fake_daemon_client corvane_test_support fmt::fmt)
  add_dependencies(web_console_harness corvane-web)
endif()

corvane_test(web_console_browser_tests browser ONE_ENTRY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser/console_walk_test.cpp
  DEPS web_console_harness)
