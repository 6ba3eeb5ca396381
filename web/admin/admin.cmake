# The administration pages: the frame shared by the six sections, the pages
# (the MIB upload among them), and their tests.
target_sources(corvane_web PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/admin_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collection_admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry_admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifications_admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mib_admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mib_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/admin_routes.cpp)
# The bundle rules and the validator runner; the parser (libsmi) stays out.
target_link_libraries(corvane_web PRIVATE corvane_text corvane_mib)

corvane_test(web_admin_page_tests unit SHARDS 2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/admin_pages_test.cpp
  DEPS web_console_harness)

# The upload's reader, preview and hand-over on their own; then the page and
# both upload routes through `serve` with a stand-in validator.
corvane_test(web_mib_upload_tests unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mib_upload_test.cpp
  DEPS corvane_web corvane_mib)
corvane_test(web_mib_route_tests unit SHARDS 2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mib_routes_test.cpp
  DEPS web_console_harness corvane_mib)
if(TARGET web_mib_route_tests)
  add_dependencies(web_mib_route_tests corvane-web web_fake_daemon)
endif()

# The pages against the real daemon, console and daemon as two users.
corvane_test(web_mib_lab_tests lab
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mib_lab_test.cpp
  DEPS web_console_harness corvane_cli_app)
if(TARGET web_mib_lab_tests)
  add_dependencies(web_mib_lab_tests corvane corvane-web corvane-mib-validator)
endif()

# The six pages in headless chromium (web/tests/browser/admin_walk.mjs).
corvane_test(web_admin_browser_tests browser ONE_ENTRY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/admin_walk_test.cpp
  DEPS web_console_harness)
if(TARGET web_admin_browser_tests)
  add_dependencies(web_admin_browser_tests corvane-web corvane-mib-validator web_fake_daemon)
endif()
