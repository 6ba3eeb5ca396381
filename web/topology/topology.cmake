# The topology view: the canvas layout, the topology page and its printable
# report, joined to the console's library.
target_sources(corvane_web PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/row_template.cpp
  ${CMAKE_CURRENT_LIST_DIR}/topology_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/topology_routes.cpp)

corvane_test(web_topology_tests unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/layout_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/topology_load_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/topology_page_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/topology_golden_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/row_template_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/curl_exchange.cpp
  DEPS corvane_web web_fake_daemon_client)

# The page walk in headless chromium (web/tests/browser/topology_walk.mjs).
corvane_test(web_topology_browser_tests browser ONE_ENTRY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/topology_walk_test.cpp
  DEPS web_console_harness)

# The real daemon in the lab's management namespace behind the real console.
corvane_test(web_topology_lab_tests lab
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/topology_lab_test.cpp
  DEPS web_console_harness)
if(TARGET web_topology_lab_tests)
  add_dependencies(web_topology_lab_tests corvane)
endif()
