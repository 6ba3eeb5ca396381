/*
 * Compiles the text of a list item into a flat list of operations and supplies the escaping used
 * when the rows are written. The compile step runs once per rendering and checks names, kinds and
 * nesting, so the loop over the rows can follow the operations without checks of its own. The
 * operations hold views into the template text, which has to outlive them.
 */
#include "web/topology/row_template.hpp"

#include <fmt/format.h>

namespace corvane::web::topology_page {

void append_escaped(std::string& out, std::string_view text) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&apos;"; break;
            default: continue;
        }
        // Copies the run of ordinary characters before this one in a single append; for a<b that
        // is a, then the entity, and b after the loop.
        out.append(text.substr(from, i - from));
        out += entity;
        from = i + 1;
    }
    out.append(text.substr(from));
}

void RowWriter::number(std::int64_t value) {
    const fmt::format_int digits(value);
    out_.append(digits.data(), digits.size());
}

namespace detail {

std::expected<std::vector<Op>, std::string> compile(
    std::string_view text, const std::function<std::optional<std::size_t>(std::string_view)>& find,
    const std::function<bool(std::size_t)>& is_flag) {
    std::vector<Op> ops;
    std::vector<std::pair<std::size_t, std::size_t>> open;  // op index, field
    std::size_t at = 0;
    while (at < text.size()) {
        const auto tag = text.find("{{", at);
        if (tag != at) {
            // Without a further tag the length is huge and substr cuts it at the end of the text,
            // so the tail becomes the last literal.
            ops.push_back({Op::Kind::literal, text.substr(at, tag - at)});
            if (tag == std::string_view::npos) break;
        }
        const auto end = text.find("}}", tag + 2);
        if (end == std::string_view::npos) return std::unexpected(std::string("unclosed tag in a list section"));
        std::string_view body = text.substr(tag + 2, end - tag - 2);
        at = end + 2;
        Op::Kind kind = Op::Kind::text;
        if (!body.empty() && (body[0] == '#' || body[0] == '^' || body[0] == '/')) {
            kind = body[0] == '#' ? Op::Kind::open : body[0] == '^' ? Op::Kind::open_inverted : Op::Kind::close;
            body.remove_prefix(1);
        }
        while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
        while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
        const auto field = find(body);
        if (!field) return std::unexpected(fmt::format("unknown field {} in a list section", body));
        // Fails for a flag used as a value and for a value used as a section; rendering calls the
        // matching function pointer without testing it.
        if ((kind == Op::Kind::text) == is_flag(*field))
            return std::unexpected(fmt::format("field {} used as the wrong kind in a list section", body));
        if (kind == Op::Kind::close) {
            if (open.empty() || open.back().second != *field)
                return std::unexpected(fmt::format("unbalanced section {} in a list section", body));
            // The close operation is pushed just below and takes this index. In {{#a}}x{{/a}} the
            // opener is 0, the literal 1 and the close 2, so a skipped section jumps to 2 and goes
            // on behind it.
            ops[open.back().first].end = ops.size();
            open.pop_back();
        }
        ops.push_back({kind, {}, *field, 0});
        // Remembers an index and not a pointer, because the vector may move its elements as it
        // grows.
        if (kind == Op::Kind::open || kind == Op::Kind::open_inverted) open.emplace_back(ops.size() - 1, *field);
    }
    if (!open.empty()) return std::unexpected(std::string("unclosed section in a list section"));
    return ops;
}

}  // namespace detail
}  // namespace corvane::web::topology_page
