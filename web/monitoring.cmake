# The monitoring pages: formatting, pagination and event views (shared by
# every later page), the overview, events, scan history and the inventory
# export; their tests and the console's browser harness.
target_sources(corvane_web PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/formatting.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pagination.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/events.cpp)

corvane_test(web_monitoring_tests unit
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/formatting_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pagination_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/event_view_test.cpp
  DEPS corvane_web)
