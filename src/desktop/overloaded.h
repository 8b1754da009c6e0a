#pragma once

// One handler per alternative of a std::variant: std::visit(Overloaded{[](const A &) {}, [](const B &) {}}, value).
template <typename... F> struct Overloaded : F... { using F::operator()...; };
template <typename... F> Overloaded(F...) -> Overloaded<F...>;
