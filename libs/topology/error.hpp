#pragma once
// The error of the topology normalisers and validators. message() is the
// text a parser puts into its issues.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::topology {

class TopologyError {
public:
    enum class Kind {
        invalid_mac,
        text_limit,
        value_limit,
        invalid_identity,
        invalid_interface,
        invalid_identifier,
        invalid_endpoint,
        invalid_evidence,
    };

    static TopologyError invalid_mac();
    // "{label} must be at most {maximum} printable UTF-8 bytes"
    static TopologyError text_limit(std::string_view label, std::size_t maximum);
    // "{label} exceeds the {maximum}-byte limit"
    static TopologyError value_limit(std::string_view label, std::size_t maximum);
    static TopologyError invalid_identity(std::string text) { return {Kind::invalid_identity, std::move(text)}; }
    static TopologyError invalid_interface(std::string text) { return {Kind::invalid_interface, std::move(text)}; }
    static TopologyError invalid_identifier(std::string text) { return {Kind::invalid_identifier, std::move(text)}; }
    static TopologyError invalid_endpoint(std::string text) { return {Kind::invalid_endpoint, std::move(text)}; }
    static TopologyError invalid_evidence(std::string text) { return {Kind::invalid_evidence, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return text_; }

    friend bool operator==(const TopologyError&, const TopologyError&) = default;

private:
    TopologyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace corvane::topology
