// The visitor of several lambdas for std::visit.
#pragma once

namespace quillmar::detail {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without class template argument deduction for aggregates (the
// fuzz build's clang 16).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quillmar::detail
