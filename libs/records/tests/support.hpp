#pragma once
// Generic helpers driven by a record's field table: a filled-in sample of any
// record, and the descriptions of each field's JSON kind that the refusal
// texts name.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "libs/json/record.hpp"

namespace corvane::records::test_support {

template <class M>
struct Unwrapped {
    using type = M;
    static constexpr bool optional = false;
};
template <class X>
struct Unwrapped<std::optional<X>> {
    using type = X;
    static constexpr bool optional = true;
};

template <class M>
struct IsVector : std::false_type {};
template <class X>
struct IsVector<std::vector<X>> : std::true_type {};
template <class M>
struct IsMap : std::false_type {};
template <class X>
struct IsMap<std::map<std::string, X>> : std::true_type {};
template <class M>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class M>
constexpr bool is_integer_v = std::is_integral_v<M> && !std::is_same_v<M, bool> && !std::is_same_v<M, char>;

// A value of every field set, enumerations at their last value so that they
// differ from any default.
template <class M>
M sample() {
    if constexpr (std::is_same_v<M, bool>) {
        return true;
    } else if constexpr (std::is_same_v<M, std::string>) {
        return "text";
    } else if constexpr (is_integer_v<M>) {
        return M{7};
    } else if constexpr (std::is_same_v<M, double>) {
        return 1.5;
    } else if constexpr (std::is_same_v<M, json::Value>) {
        return *json::parse(R"({"k":[1,null,"v"]})");
    } else if constexpr (json::Enumerated<M>) {
        return json::Enum<M>::names.back().first;
    } else if constexpr (Unwrapped<M>::optional) {
        return M{sample<typename Unwrapped<M>::type>()};
    } else if constexpr (IsVector<M>::value) {
        return M{sample<typename M::value_type>()};
    } else if constexpr (IsMap<M>::value) {
        return M{{"k", sample<typename M::mapped_type>()}};
    } else if constexpr (IsVariant<M>::value) {
        return M{sample<std::variant_alternative_t<0, M>>()};
    } else {
        static_assert(json::Described<M>, "no sample for this field type");
        M out{};
        json::Record<M>::fields.apply([&](const auto&... f) {
            ((out.*(f.member) = sample<typename std::remove_cvref_t<decltype(f)>::member_type>()), ...);
        });
        return out;
    }
}

// The expectation that an invalid-type text names for a field of type M.
template <class M>
std::string expectation() {
    if constexpr (Unwrapped<M>::optional) {
        return expectation<typename Unwrapped<M>::type>();
    } else if constexpr (json::Described<M>) {
        return "struct " + std::string(json::Record<M>::name);
    } else if constexpr (json::Enumerated<M>) {
        return "string or map";
    } else if constexpr (IsVector<M>::value) {
        return "a sequence";
    } else if constexpr (IsVariant<M>::value) {
        return "internally tagged enum";
    } else {
        return std::string(json::Traits<M>::expected);
    }
}

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(json::Record<T>::fields)>>;

// Calls f(index, field) for every field in declaration order.
template <class T, class F>
void for_each_field(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}, json::get<I>(json::Record<T>::fields)), ...);
    }
    (std::make_index_sequence<field_count<T>>{});
}

}  // namespace corvane::records::test_support
