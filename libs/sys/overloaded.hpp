#pragma once
// The overload set that std::visit dispatches through: one lambda per
// alternative, so that a missing alternative is a compile error.
//
//   std::visit(sys::Overloaded{[](const A& a) {...}, [](const B& b) {...}}, v);

namespace corvane::sys {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace corvane::sys
