# corvane_web_identity: the login throttle, the HTTPS identity and its
# certificate status, the administrator set-up command and the command line.
if(NOT TARGET Boost::headers)
  find_package(Boost 1.81 REQUIRED CONFIG)
endif()

set(corvane_web_identity_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/login_throttle.cpp)
foreach(part tls_identity certificate_status admin_init cli)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${part}.cpp)
    list(APPEND corvane_web_identity_sources ${CMAKE_CURRENT_SOURCE_DIR}/${part}.cpp)
  endif()
endforeach()

set(corvane_web_identity_core_dep "")
if(TARGET corvane_web_core)
  set(corvane_web_identity_core_dep corvane_web_core)
endif()

corvane_library(corvane_web_identity
  SOURCES ${corvane_web_identity_sources}
  DEPS corvane_text OpenSSL::SSL OpenSSL::Crypto
  PUBLIC_DEPS corvane_sys corvane_json fmt::fmt Boost::headers ${corvane_web_identity_core_dep})

corvane_test(web_login_throttle_tests unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/login_throttle_test.cpp
  DEPS corvane_web_identity)
