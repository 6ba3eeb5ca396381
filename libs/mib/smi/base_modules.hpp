#pragma once
// The base SMI modules the parser gets from us rather than from the bundle.

#include <span>
#include <string_view>

namespace corvane::mib::smi {

struct BaseModule {
    std::string_view name;
    std::string_view text;
};

// The seven, by name in byte order.
std::span<const BaseModule> base_modules();

// Exact, case-sensitive.
bool is_base_module(std::string_view name);

}  // namespace corvane::mib::smi
