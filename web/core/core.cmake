# corvane_web_core: the credential, sessions and request tokens, the form, query
# and multipart decoders (and their fuzz targets), daemon requests, frame, assets.
include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

# Which addresses count as one client: shared by the sessions, the sign-in
# throttle and the HTTP engine's shares.
corvane_library(corvane_web_peer SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer.cpp)

corvane_library(corvane_web_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/forms.cpp
    ${CMAKE_CURRENT_LIST_DIR}/multipart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assets.cpp
  DEPS corvane_sys corvane_text PkgConfig::ARGON2
  PUBLIC_DEPS corvane_web_peer corvane_control corvane_records corvane_json corvane_version fmt::fmt Threads::Threads)

# Templates and assets are part of the program; a new file joins at the next
# configure.
file(GLOB web_template_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/templates/*.html)
list(SORT web_template_files)
corvane_embed(corvane_web_core NAMESPACE corvane::web::embedded FUNCTION web_templates
  BASE ${CMAKE_CURRENT_SOURCE_DIR}/templates FILES ${web_template_files})
file(GLOB web_static_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/static/*)
list(SORT web_static_files)
corvane_embed(corvane_web_core NAMESPACE corvane::web::embedded FUNCTION web_static
  BASE ${CMAKE_CURRENT_SOURCE_DIR}/static FILES ${web_static_files})

corvane_test(web_core_tests unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/auth_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sessions_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/forms_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/multipart_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/control_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/frame_test.cpp
  DEPS corvane_web_core web_fake_daemon_client)

corvane_fuzzer(fuzz_web_form
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/fuzz_form.cpp
  DEPS corvane_web_core)
corvane_fuzzer(fuzz_web_query
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/fuzz_query.cpp
  DEPS corvane_web_core)
corvane_fuzzer(fuzz_web_multipart
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/fuzz_multipart.cpp
  DEPS corvane_web_core)
