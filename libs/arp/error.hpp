#pragma once
// Failures of an ARP sweep. The display texts are those of the collection error, so
// the collector adapter maps them one to one.

#include <string>
#include <utility>

namespace corvane::arp {

class ArpError {
public:
    enum class Kind {
        config,   // the interface cannot be swept (missing, no IPv4 address, no MAC)
        collect,  // the sweep could not run, or one request could not be sent
    };

    static ArpError config(std::string text) { return {Kind::config, std::move(text)}; }
    static ArpError collect(std::string text) { return {Kind::collect, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text, without the variant's prefix.
    const std::string& text() const { return text_; }
    std::string message() const {
        return (kind_ == Kind::config ? "collector configuration error: " : "collection error: ") + text_;
    }

    friend bool operator==(const ArpError&, const ArpError&) = default;

private:
    ArpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace corvane::arp
