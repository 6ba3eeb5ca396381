# The device page, its forms, the inspector JSON and the evidence pages.
target_sources(corvane_web PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/evidence_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices.cpp)

corvane_test(web_device_tests unit SHARDS 2
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/curl_exchange.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/device_views_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/device_pages_test.cpp
  DEPS corvane_web web_fake_daemon_client)

corvane_test(web_device_browser_tests browser ONE_ENTRY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/device_walk_test.cpp
  DEPS web_console_harness)

# The device page and its forms against `corvane daemon` in the lab.
corvane_test(web_device_lab_tests lab
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/device_lab_test.cpp
  DEPS corvane_web corvane_collector web_console_harness)
if(TARGET web_device_lab_tests)
  add_dependencies(web_device_lab_tests corvane corvane-web)
endif()
