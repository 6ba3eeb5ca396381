# corvane_web_identity: the login throttle, the HTTPS identity and its
# certificate status, the administrator set-up command and the command line.
if(NOT TARGET Boost::headers)
  find_package(Boost 1.81 REQUIRED CONFIG)
endif()

set(corvane_web_identity_sources
  ${CMAKE_CURRENT_LIST_DIR}/login_throttle.cpp)
foreach(part tls_identity certificate_status admin_init cli login)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${part}.cpp)
    list(APPEND corvane_web_identity_sources ${CMAKE_CURRENT_LIST_DIR}/${part}.cpp)
  endif()
endforeach()

set(corvane_web_identity_core_dep "")
if(TARGET corvane_web_core)
  set(corvane_web_identity_core_dep corvane_web_core)
endif()

corvane_library(corvane_web_identity
  SOURCES ${corvane_web_identity_sources}
  DEPS corvane_text OpenSSL::SSL OpenSSL::Crypto
  PUBLIC_DEPS corvane_sys corvane_json fmt::fmt Boost::headers ${corvane_web_identity_core_dep}
              $<TARGET_NAME_IF_EXISTS:corvane_web_http>)

corvane_test(web_login_throttle_tests unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/login_throttle_test.cpp
  DEPS corvane_web_identity)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tls_identity.cpp)
  corvane_test(web_tls_identity_tests unit SHARDS 2
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tls_identity_test.cpp
    DEPS corvane_web_identity)
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/certificate_status.cpp)
  corvane_test(web_certificate_status_tests unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/certificate_status_test.cpp
    DEPS corvane_web_identity)
endif()

if(CORVANE_TESTS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/cli.cpp)
  # The command line with a stand-in serve run, for the command-line tests.
  # The engine's option registration is compiled in from its source so the
  # probe does not need the engine library.
  set(web_cli_probe_sources ${CMAKE_CURRENT_LIST_DIR}/tests/cli_probe/cli_probe.cpp)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/app/serve_cli.cpp)
    list(APPEND web_cli_probe_sources ${CMAKE_CURRENT_SOURCE_DIR}/app/serve_cli.cpp)
  endif()
  corvane_program(web_cli_probe
    SOURCES ${web_cli_probe_sources}
    DEPS corvane_web_identity)
  corvane_test(web_cli_tests unit SHARDS 2
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cli_test.cpp
    DEPS corvane_web_identity)
  add_dependencies(web_cli_tests web_cli_probe)
endif()

if(CORVANE_TESTS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/login.cpp AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp)
  # Through the engine, so it needs the engine's library and test server.
  corvane_test(web_login_tests unit SHARDS 2
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/login_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/curl_exchange.cpp
    DEPS corvane_web_identity corvane_web)
endif()
