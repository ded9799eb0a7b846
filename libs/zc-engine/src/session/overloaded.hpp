#pragma once
// The visitor of several lambdas, for std::visit over message and event variants.

namespace zc_engine::session {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace zc_engine::session
