// Owning heap box with value semantics for the recursive children of syntax trees and type
// values: copying a box copies the child, comparing two boxes compares the children, so trees
// are copied whole and never share nodes. A box always holds a value except after it was moved
// from (or released or taken); only assignment and destruction may follow.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirelo {

template <class T>
class Box {
  public:
    template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && std::is_constructible_v<T, U&&>)
        Box(U&& value)
        : p_(std::make_unique<T>(std::forward<U>(value))) {}

    Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other)
            p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T* get() { return p_.get(); }
    const T* get() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }

    // Takes the boxed value out; the box is empty afterwards.
    T take() { return std::move(*p_); }
    // Hands the boxed value's storage out (no move of the value); the box is empty afterwards.
    std::unique_ptr<T> release() { return std::move(p_); }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a.p_ || !b.p_)
            return a.p_ == b.p_;
        return *a.p_ == *b.p_;
    }

  private:
    std::unique_ptr<T> p_;
};

// Whether A is one of the alternatives of the std::variant V; the tree types use it to accept
// any alternative in their converting constructor.
template <class A, class V>
struct is_variant_alternative : std::false_type {};
template <class A, class... Ts>
struct is_variant_alternative<A, std::variant<Ts...>>
    : std::bool_constant<(std::is_same_v<A, Ts> || ...)> {};

}  // namespace mirelo
