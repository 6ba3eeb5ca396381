#pragma once
// The error of the whole collection side: configuration, collectors, sinks.

#include <string>
#include <system_error>

namespace corvane::collector {

class CollectorError {
public:
    enum class Kind { io, config, collect, sink };

    static CollectorError io(std::string text) { return {Kind::io, std::move(text)}; }
    static CollectorError config(std::string text) { return {Kind::config, std::move(text)}; }
    static CollectorError collect(std::string text) { return {Kind::collect, std::move(text)}; }
    static CollectorError sink(std::string text) { return {Kind::sink, std::move(text)}; }
    // The io variant carrying an I/O error's description,
    // "No such file or directory (os error 2)" for an operating-system error.
    static CollectorError from_io(std::error_code code);
    static CollectorError from_errno(int error);

    Kind kind() const { return kind_; }
    // The carried text, without the variant's prefix.
    const std::string& text() const { return text_; }
    // The display text: the variant's prefix and the carried text.
    std::string message() const;

    friend bool operator==(const CollectorError&, const CollectorError&) = default;

private:
    CollectorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace corvane::collector
