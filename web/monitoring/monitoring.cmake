# The monitoring pages: event views, the overview, events, scan history and the
# inventory export; their tests.
target_sources(corvane_web PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scans.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dashboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitoring_routes.cpp)
target_link_libraries(corvane_web PRIVATE corvane_csv)
# Alone: inlined beside its batch neighbours, the overview's coroutine gets
# g++ 12's false -Wmismatched-new-delete on its frame.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/dashboard.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

corvane_test(web_monitoring_tests unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/event_view_test.cpp
  DEPS corvane_web)

# Each case starts a console and a fake daemon: under a sanitizer on two
# loaded cores some five minutes in all, 16 entries there, each within a minute.
corvane_test(web_monitoring_page_tests unit SHARDS 16
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/events_page_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/scans_page_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/dashboard_page_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/reports_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/escaping_test.cpp
  DEPS web_console_harness)

# The real daemon in the lab's management namespace behind the real console.
corvane_test(web_monitoring_lab_tests lab
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/monitoring_lab_test.cpp
  DEPS web_console_harness)
if(TARGET web_monitoring_lab_tests)
  add_dependencies(web_monitoring_lab_tests corvane)
endif()
