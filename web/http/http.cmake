# corvane_web_http: the HTTP/1.1 and HTTP/2 engine, and its tests (raw HTTP/2
# frames through python3-h2).
if(NOT TARGET Boost::headers)
  find_package(Boost 1.81 REQUIRED CONFIG)
endif()
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# The engine alone: no sessions, pages or daemon, so its tests and the
# benchmark can drive it with any handler.
corvane_library(corvane_web_http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message.cpp ${CMAKE_CURRENT_LIST_DIR}/server.cpp
          ${CMAKE_CURRENT_LIST_DIR}/connection.cpp ${CMAKE_CURRENT_LIST_DIR}/h1_session.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h2_session.cpp ${CMAKE_CURRENT_LIST_DIR}/h2_streams.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h2_writer.cpp ${CMAKE_CURRENT_LIST_DIR}/h2_sweep.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tls.cpp
          ${CMAKE_CURRENT_LIST_DIR}/closes.cpp ${CMAKE_CURRENT_LIST_DIR}/clients.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shares.cpp ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fair_pool.cpp
          ${CMAKE_CURRENT_LIST_DIR}/spill.cpp ${CMAKE_CURRENT_LIST_DIR}/handshake_turns.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rates.cpp
  DEPS corvane_sys corvane_sys_neighbours spdlog::spdlog
  PUBLIC_DEPS corvane_web_peer Boost::headers PkgConfig::NGHTTP2 OpenSSL::SSL OpenSSL::Crypto fmt::fmt Threads::Threads)
target_compile_definitions(corvane_web_http PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# Under a sanitizer on two loaded cores its cases take some ten minutes, the
# longest about half of one: 24 entries there, each within a minute.
corvane_test(web_http_tests unit SHARDS 24
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/curl_exchange.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/transport_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/slots_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/tls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/closes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/write_watch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/endings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/lan_test.cpp
  DEPS corvane_web)
# The shares' rules on their own (chosen cases and the seeded model of them),
# the pool's turns and the answers moved to disk, linked with the engine
# alone so that the sanitizer trees build little for them. The seeded model's
# blocks of seeds are cases of their own, so that its ten blocks of the wide
# table fall on entries of their own.
corvane_test(web_shares_tests unit SHARDS 12
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/clients_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/rates_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/shares_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/shares_model_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/fair_pool_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/spill_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/handshake_turns_test.cpp
  DEPS corvane_web_http)
# Three quarters of the seeded model's time went to its own bookkeeping
# (what each client holds, summed over every connection after every step),
# where at -O0 each iterator step is a call: optimised, its seeds run twelve
# times faster under ASan and twice under TSan. The engine it drives keeps
# its tree's flags.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tests/shares_model_test.cpp
  PROPERTIES COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O1>")
# Hostile clients against the real program (web/http/tests/hostile.py): it
# starts its own console and holds a full connection table, so it stays out of
# the sanitizer trees' lists. Each row is a ctest entry of its own and runs
# beside the others: it judges states (answered, whole, within bounds). The
# rows whose console is pinned to cores of its own (OwnCores/...) run it as
# on a small machine, some judging what it does there in a rate (its CPU
# per attacker CPU, answers a second within its turns): two cores of their
# own (four ctest slots at two a core), or other tests' work counts against
# them. A row takes 10 to 60 s where a unit case takes
# under one: its cost starts the rows first.
corvane_test(web_hostile_tests unit PROCESSORS_OF "OwnCores/*" 4 COST 30
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hostile_test.cpp
  DEPS web_console_harness)
foreach(t web_http_tests web_hostile_tests)
  if(TARGET ${t})
    add_dependencies(${t} corvane-web)
  endif()
endforeach()
