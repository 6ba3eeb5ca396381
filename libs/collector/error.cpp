#include "libs/collector/error.hpp"

namespace corvane::collector {

std::string CollectorError::message() const {
    switch (kind_) {
        case Kind::io: return "collector I/O error: " + text_;
        case Kind::config: return "collector configuration error: " + text_;
        case Kind::collect: return "collection error: " + text_;
        case Kind::sink: return "observation sink error: " + text_;
    }
    return text_;
}

}  // namespace corvane::collector
