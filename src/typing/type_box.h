// Owning heap box with value semantics for the recursive type values: copying a box copies
// the boxed value, so a type tree is always copied whole and never shares nodes.
// A moved-from box is empty; only assignment and destruction may follow.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirelo {

template <class T>
class TypeBox {
public:
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, TypeBox> && std::is_constructible_v<T, U &&>)
    TypeBox(U&& value) : p_(std::make_unique<T>(std::forward<U>(value))) {}

    TypeBox(const TypeBox& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    TypeBox(TypeBox&&) noexcept = default;
    TypeBox& operator=(const TypeBox& other) {
        if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
        return *this;
    }
    TypeBox& operator=(TypeBox&&) noexcept = default;
    ~TypeBox() = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T* get() { return p_.get(); }
    const T* get() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }

    // Hands the boxed value's storage out; the box is empty afterwards.
    std::unique_ptr<T> release() { return std::move(p_); }

private:
    std::unique_ptr<T> p_;
};

template <class A, class V>
struct is_variant_alternative : std::false_type {};
template <class A, class... Ts>
struct is_variant_alternative<A, std::variant<Ts...>>
    : std::bool_constant<(std::is_same_v<A, Ts> || ...)> {};

// A name in the developer dumps of the type values: double-quoted, with " and \ escaped.
inline std::string type_debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace mirelo
