/*
 * Builds the errors and the expectation texts used when a JSON value does not fit what was wanted.
 * The expectation functions return only the wording; the error functions put such wording, or a
 * name, into a message and attach a kind and a position.
 */
#include "libs/json/record.hpp"

#include <fmt/format.h>

namespace corvane::json {

Error type_error(const Value& found, std::string_view expected) {
    // An array or object is reported where it begins, any other value where it ends.
    Position p = (found.is_array() || found.is_object()) ? found.begin() : found.end();
    return Error::at(Error::Kind::invalid_type, fmt::format("invalid type: {}, expected {}", describe(found), expected),
                     p);
}

Error value_error(const Value& found, std::string_view expected) {
    Position p = (found.is_array() || found.is_object()) ? found.begin() : found.end();
    return Error::at(Error::Kind::invalid_value,
                     fmt::format("invalid value: {}, expected {}", describe(found), expected), p);
}

Error unknown_variant(const Value& at, std::string_view name, const std::string& expectation) {
    return Error::at(Error::Kind::unknown_variant, fmt::format("unknown variant `{}`, expected {}", name, expectation),
                     at.end());
}

// Two names `a` and `b` give "one of `a`, `b`"; with a count of 0 only "one of " is left.
std::string one_of(const std::string_view* names, std::size_t count) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '`';
        out.append(names[i]);
        out += '`';
    }
    return out;
}

namespace detail {

std::string struct_expectation(std::string_view name) { return fmt::format("struct {}", name); }

std::string length_expectation(std::string_view name, std::size_t count) {
    // The plural is dropped for exactly 1, so 0 reads "0 elements".
    return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

// The text is used as the whole message, so the caller passes it complete.
Error length_error(std::string text, Position at) {
    return Error::at(Error::Kind::invalid_length, std::move(text), at);
}

std::string sequence_expectation(std::size_t count) {
    return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

Error missing_field(std::string_view name, Position at) {
    return Error::at(Error::Kind::missing_field, fmt::format("missing field `{}`", name), at);
}

Error duplicate_field(std::string_view name, Position at) {
    return Error::at(Error::Kind::duplicate_field, fmt::format("duplicate field `{}`", name), at);
}

}  // namespace detail
}  // namespace corvane::json
