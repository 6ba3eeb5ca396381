#pragma once

// Propagation of errors carried as std::expected values, instead of writing
// "if (!r) return std::unexpected(r.error());" at every call.
//
//   CORVANE_TRY(auto config, read_config(path));        // declares `config`
//   CORVANE_TRY(config, read_config(path));             // assigns it
//   CORVANE_TRY_VOID(write_all(fd, bytes));
//   CORVANE_TRY_MAP(auto fd, open_file(path), to_my_error);  // converts the error
//
// The enclosing function must return a std::expected whose error type the
// propagated (or converted) error converts to.

#include <expected>
#include <utility>

#define CORVANE_TRY_CONCAT_(a, b) a##b
#define CORVANE_TRY_NAME_(line) CORVANE_TRY_CONCAT_(corvane_try_result_, line)

#define CORVANE_TRY(decl, ...)                                                                                \
    auto CORVANE_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                                         \
    if (!CORVANE_TRY_NAME_(__LINE__)) return std::unexpected(std::move(CORVANE_TRY_NAME_(__LINE__)).error()); \
    decl = std::move(*CORVANE_TRY_NAME_(__LINE__))

#define CORVANE_TRY_MAP(decl, expr, convert)                                                                           \
    auto CORVANE_TRY_NAME_(__LINE__) = (expr);                                                                         \
    if (!CORVANE_TRY_NAME_(__LINE__)) return std::unexpected(convert(std::move(CORVANE_TRY_NAME_(__LINE__)).error())); \
    decl = std::move(*CORVANE_TRY_NAME_(__LINE__))

#define CORVANE_TRY_VOID(...)                                                                               \
    do {                                                                                                    \
        auto corvane_try_void_result_ = (__VA_ARGS__);                                                      \
        if (!corvane_try_void_result_) return std::unexpected(std::move(corvane_try_void_result_).error()); \
    } while (false)

#define CORVANE_TRY_VOID_MAP(expr, convert)                                                                          \
    do {                                                                                                             \
        auto corvane_try_void_result_ = (expr);                                                                      \
        if (!corvane_try_void_result_) return std::unexpected(convert(std::move(corvane_try_void_result_).error())); \
    } while (false)
