/*
 * Pins the exact bytes expected for escaped strings and doubles, and checks that a failed write
 * stays recorded in the writer together with the sink's error text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "libs/json/writer.hpp"

namespace corvane::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    std::string out;
    append_quoted(out, "q\"b\\t\t\b\f\n\r\x01\x1f/\xc3\xa9\x7f");
    EXPECT_EQ(out, "\"q\\\"b\\\\t\\t\\b\\f\\n\\r\\u0001\\u001f/\xc3\xa9\x7f\"");
}

TEST(JsonWriter, Floats) {
    Array a{Value(1.0), Value(-0.0), Value(0.5), Value(1e20), Value(1.5e-7)};
    EXPECT_EQ(to_compact(Value(a)), "[1.0,-0.0,0.5,1e20,1.5e-07]");
}

// A sink that accepts a few bytes then fails, as a closed pipe would.
class FailingSink final : public Sink {
public:
    bool write(std::string_view bytes) override {
        // Refused bytes count too, so once the total reaches 4 every later write fails.
        written += bytes.size();
        return written < 4;
    }
    std::string error_text() const override { return std::strerror(EPIPE); }
    std::size_t written = 0;
};

TEST(JsonWriter, SinkFailureIsKept) {
    FailingSink sink;
    TextWriter w(sink);
    w.begin_array();
    // Each string takes at least 12 bytes with its quotes, so the writer's 8192-byte threshold is
    // passed, and the sink fails, long before flush is called below.
    for (int i = 0; i < 5000; ++i) w.string("0123456789");
    w.end_array();
    EXPECT_FALSE(w.flush());
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.error_text(), std::strerror(EPIPE));
}

}  // namespace
}  // namespace corvane::json
