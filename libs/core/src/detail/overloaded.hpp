// The visitor of several lambdas for std::visit.
#pragma once

namespace quillmar::detail {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace quillmar::detail
