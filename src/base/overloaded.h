// The overload set of several lambdas, for std::visit over a variant.
#pragma once

namespace mirelo {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace mirelo
