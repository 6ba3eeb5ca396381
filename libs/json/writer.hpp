#pragma once
// JSON writers: compact and pretty text, written piece by piece to a sink,
// and a builder that produces an in-memory Value. Record writers target the
// Emitter interface so that one description serves every form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/value.hpp"

namespace corvane::json {

class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void null() = 0;
    virtual void boolean(bool b) = 0;
    virtual void signed_integer(std::int64_t i) = 0;
    virtual void unsigned_integer(std::uint64_t u) = 0;
    virtual void floating(double d) = 0;
    virtual void string(std::string_view s) = 0;
    virtual void begin_object() = 0;
    virtual void key(std::string_view k) = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;

    // Writes a whole document value.
    void value(const Value& v);
};

// Where text goes. write() returns false on failure; the writer then stops
// writing and keeps the first failure's text.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool write(std::string_view bytes) = 0;
    virtual std::string error_text() const { return "write failed"; }
};

class StringSink final : public Sink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    bool write(std::string_view bytes) override {
        out_.append(bytes);
        return true;
    }

private:
    std::string& out_;
};

// Appends a JSON string literal: only the quotation mark, the backslash and
// control characters are escaped; everything else is written as its bytes.
void append_quoted(std::string& out, std::string_view s);

enum class Style { compact, pretty };

class TextWriter final : public Emitter {
public:
    TextWriter(Sink& sink, Style style = Style::compact) : sink_(sink), style_(style) {}
    ~TextWriter() override { flush(); }

    void null() override;
    void boolean(bool b) override;
    void signed_integer(std::int64_t i) override;
    void unsigned_integer(std::uint64_t u) override;
    void floating(double d) override;
    void string(std::string_view s) override;
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;

    // Hands what is buffered to the sink; false once any write has failed.
    bool flush();
    bool failed() const { return failed_; }
    const std::string& error_text() const { return error_; }

private:
    void before_value();
    void put(std::string_view s);
    void newline_indent();

    struct Frame {
        bool object;
        bool empty = true;
    };
    Sink& sink_;
    Style style_;
    std::string buffer_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
    bool failed_ = false;
    std::string error_;
};

// Builds a Value from emitted pieces.
class ValueBuilder final : public Emitter {
public:
    void null() override { put(Value()); }
    void boolean(bool b) override { put(Value(b)); }
    void signed_integer(std::int64_t i) override { put(Value(i)); }
    void unsigned_integer(std::uint64_t u) override { put(Value(u)); }
    void floating(double d) override { put(Value(d)); }
    void string(std::string_view s) override { put(Value(s)); }
    void begin_object() override;
    void key(std::string_view k) override { pending_key_ = std::string(k); }
    void end_object() override;
    void begin_array() override;
    void end_array() override;

    Value take() { return std::move(result_); }

private:
    void put(Value v);
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    std::string pending_key_;
    Value result_;
};

// Whole-value conveniences.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace corvane::json
