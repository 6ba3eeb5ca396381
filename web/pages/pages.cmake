# What every page reaches (page_support.hpp): value formatting and pagination,
# joined to the console's library.
target_sources(corvane_web PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/formatting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pagination.cpp)

corvane_test(web_pages_tests unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/formatting_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/pagination_test.cpp
  DEPS corvane_web)
