#pragma once
// The item template of one list section, rendered straight from C++ rows.
// The page template hands the section's text to a function of the view
// (`list_section`); each item is written from the row's fields with the same
// escaping as the template engine, without building the engine's data for
// every row (at 1,000 edges that data was most of a page's time).
//
// The item template may hold {{name}} (escaped text), {{#name}}…{{/name}}
// and {{^name}}…{{/name}} over the row's fields; anything else, or a name
// the row does not have, fails the rendering.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kainjow/mustache.hpp>

namespace corvane::web::topology_page {

// Appends text escaped as the template engine escapes it.
void append_escaped(std::string& out, std::string_view text);

class RowWriter {
public:
    explicit RowWriter(std::string& out) : out_(out) {}
    void text(std::string_view value) { append_escaped(out_, value); }
    void number(std::int64_t value);

private:
    std::string& out_;
};

template <class Row>
struct RowField {
    std::string_view name;
    void (*text)(const Row&, RowWriter&) = nullptr;  // a value
    bool (*flag)(const Row&) = nullptr;              // a section's condition
};

namespace detail {

struct Op {
    enum class Kind { literal, text, open, open_inverted, close } kind = Kind::literal;
    std::string_view literal;
    std::size_t field = 0;
    std::size_t end = 0;  // open: the index of its close
};

// The ops of an item template, fields resolved by `find` (the field's
// index, or none for a name the row does not have).
std::expected<std::vector<Op>, std::string> compile(
    std::string_view text, const std::function<std::optional<std::size_t>(std::string_view)>& find,
    const std::function<bool(std::size_t)>& is_flag);

}  // namespace detail

template <class Row, std::size_t N>
std::expected<std::string, std::string> render_rows(std::string_view item_template, const std::vector<Row>& rows,
                                                    const RowField<Row> (&fields)[N]) {
    auto find = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].name == name) return i;
        return std::nullopt;
    };
    auto is_flag = [&](std::size_t i) { return fields[i].flag != nullptr; };
    auto ops = detail::compile(item_template, find, is_flag);
    if (!ops) return std::unexpected(std::move(ops.error()));
    std::string out;
    out.reserve(rows.size() * (item_template.size() + 256));
    RowWriter writer(out);
    using Kind = detail::Op::Kind;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < ops->size(); ++i) {
            const auto& p = (*ops)[i];
            switch (p.kind) {
                case Kind::literal: out += p.literal; break;
                case Kind::text: fields[p.field].text(row, writer); break;
                case Kind::open:
                    if (!fields[p.field].flag(row)) i = p.end;
                    break;
                case Kind::open_inverted:
                    if (fields[p.field].flag(row)) i = p.end;
                    break;
                case Kind::close: break;
            }
        }
    }
    return out;
}

// A view value for a list section: renders the section's items from `rows`
// (which must outlive the rendering); an error is kept in `failure`.
template <class Row, std::size_t N>
kainjow::mustache::data list_section(const std::vector<Row>& rows, const RowField<Row> (&fields)[N],
                                     std::shared_ptr<std::string> failure) {
    if (rows.empty()) return kainjow::mustache::data::type::list;  // an empty list: the section is skipped
    return kainjow::mustache::lambda2(
        [&rows, &fields, failure](const std::string& text, const kainjow::mustache::renderer&) -> std::string {
            // The section's tags stand on lines of their own: the opening
            // tag's line break is not the item's, and the engine writes the
            // closing tag's after this text, in place of the last item's.
            std::string_view item = text;
            if (item.starts_with('\n')) item.remove_prefix(1);
            auto html = render_rows(item, rows, fields);
            if (!html) {
                *failure = std::move(html.error());
                return {};
            }
            if (html->ends_with('\n')) html->pop_back();
            return std::move(*html);
        });
}

}  // namespace corvane::web::topology_page
