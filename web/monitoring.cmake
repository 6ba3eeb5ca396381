# The monitoring pages: formatting, pagination and event views (shared by
# every later page), the overview, events, scan history and the inventory
# export; their tests and the console's browser harness.
target_sources(corvane_web PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/formatting.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pagination.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/events.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/scans.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dashboard.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/reports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/monitoring_routes.cpp)
target_link_libraries(corvane_web PRIVATE corvane_csv)
# Alone: inlined beside its batch neighbours, the overview's coroutine gets
# g++ 12's false -Wmismatched-new-delete on its frame.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/dashboard.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

corvane_test(web_monitoring_tests unit
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/formatting_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pagination_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/event_view_test.cpp
  DEPS corvane_web)

# The console harness: the fake daemon, a credential from init-admin's code
# and the real `corvane-web serve`, for page tests (curl) and browser walks
# (web/tests/browser/*_walk.mjs on common.mjs). Other pages' tests link it.
if(CORVANE_TESTS)
  add_library(web_console_harness STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/console_harness.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp)
  target_include_directories(web_console_harness PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(web_console_harness PRIVATE corvane_warnings
                        PUBLIC corvane_sanitize corvane_web web_fake_daemon_client corvane_test_support fmt::fmt)
  add_dependencies(web_console_harness corvane-web)
endif()

corvane_test(web_console_browser_tests browser ONE_ENTRY
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/console_walk_test.cpp
  DEPS web_console_harness)

corvane_test(web_monitoring_page_tests unit
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/events_page_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/scans_page_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/dashboard_page_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/reports_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/escaping_test.cpp
  DEPS web_console_harness)

# The real daemon in the lab's management namespace behind the real console.
corvane_test(web_monitoring_lab_tests lab
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/monitoring_lab_test.cpp
  DEPS web_console_harness)
if(TARGET web_monitoring_lab_tests)
  add_dependencies(web_monitoring_lab_tests corvane)
endif()
