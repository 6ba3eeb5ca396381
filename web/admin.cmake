# The administration pages: the frame shared by the six sections, the pages,
# and their tests.
target_sources(corvane_web PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/admin_frame.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/collection_admin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/registry_admin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/notifications_admin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/profile_admin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_admin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/admin_routes.cpp)
target_link_libraries(corvane_web PRIVATE corvane_text)

corvane_test(web_admin_page_tests unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/admin_pages_test.cpp
  DEPS web_console_harness)
