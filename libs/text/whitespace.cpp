/*
 * Trims texts and searches them for character classes. The Unicode functions step through the text
 * with decode_utf8 and pass over a byte that does not decode as a step of one, while trim_ascii
 * compares single bytes. Both trimmers return views into their input, so its storage must outlive
 * the result.
 */
#include "libs/text/whitespace.hpp"

#include "libs/text/utf8.hpp"

namespace corvane::text {
namespace {

template <class Pred>
bool any_code_point(std::string_view text, Pred pred) {
    while (!text.empty()) {
        const auto c = decode_utf8(text);
        if (c && pred(c->value)) return true;
        text.remove_prefix(c ? c->length : 1);
    }
    return false;
}

}  // namespace

std::string_view trim(std::string_view text) {
    // first == text.size() means that nothing to keep was found yet. For " \t a b \n", first
    // becomes 3 and end 6, which leaves "a b".
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode_utf8(text.substr(i));
        const std::size_t step = c ? c->length : 1;
        if (!c || !is_white_space(c->value)) {
            if (first == text.size()) first = i;
            end = i + step;
        }
        i += step;
    }
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, end - first);
}

bool contains_white_space(std::string_view text) { return any_code_point(text, is_white_space); }

bool contains_control(std::string_view text) { return any_code_point(text, is_control); }

std::string_view trim_ascii(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return text.substr(text.size());
    const auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

}  // namespace corvane::text
