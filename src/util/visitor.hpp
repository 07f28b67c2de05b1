// One callable made of several lambdas, for std::visit over a variant.
#pragma once

namespace relay::util {

template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Visitor(F...) -> Visitor<F...>;

}  // namespace relay::util
