#pragma once
// Failures of an ARP sweep. The display texts are those of the collection error, so
// the collector adapter maps them one to one.

#include <string>
#include <utility>

namespace corvane::arp {

struct ArpError {
  enum class Kind {
    Config,   // the interface cannot be swept (missing, no IPv4 address, no MAC)
    Collect,  // the sweep could not run, or one request could not be sent
  };

  Kind kind = Kind::Collect;
  std::string text;

  static ArpError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static ArpError collect(std::string text) { return {Kind::Collect, std::move(text)}; }

  std::string message() const {
    return (kind == Kind::Config ? "collector configuration error: " : "collection error: ") +
           text;
  }
};

}  // namespace corvane::arp
