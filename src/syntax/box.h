// Owning heap box for the recursive children of syntax trees: copying a box copies the child,
// comparing two boxes compares the children, so trees have value semantics and never share.
// A box always holds a value except after it was moved from; only assignment and destruction
// may follow a move.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace mirelo {

template <class T>
class Box {
public:
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && std::is_constructible_v<T, U &&>)
    Box(U&& value) : p_(std::make_unique<T>(std::forward<U>(value))) {}

    Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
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

    // Takes the boxed value out; the box is empty afterwards.
    T take() { return std::move(*p_); }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a.p_ || !b.p_) return a.p_ == b.p_;
        return *a.p_ == *b.p_;
    }

private:
    std::unique_ptr<T> p_;
};

}  // namespace mirelo
