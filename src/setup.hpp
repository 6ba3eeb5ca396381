/*
 * Lets parts of `setup` be called without a whole run: the route parsers take a table's text
 * instead of opening it, so made-up tables will do, while the prompt still uses standard input and
 * output.
 */
#pragma once
// The pure parts of guided setup, for tests.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/sys/app_error.hpp"

namespace corvane::commissioning {

std::set<std::string> ipv4_default_route_interfaces(std::string_view route_file);
std::set<std::string> ipv6_default_route_interfaces(std::string_view route_file);
collector::CollectorConfig build_config(const std::string& interface, std::uint64_t interval);
std::expected<std::string, AppError> prompt_with_default(std::string_view label, std::string_view fallback);

}  // namespace corvane::commissioning
