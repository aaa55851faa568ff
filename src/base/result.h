// Failures as values. Every layer returns Result<T, E>; only InternalFault (a broken invariant)
// and CorruptData (damage a read meets after open) are thrown, and only the binding catches them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirelo {

// The error wrapper that converts into any Result<T, E> whose E it can build.
template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

enum class IoErrorKind : uint8_t {
    InvalidInput,
    InvalidData,
    Unsupported,
    UnexpectedEof,
    WriteZero,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    Other,
};

// An I/O-style error of the file and store layers: a kind and the message shown to the user.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    static IoError invalid_data(std::string m) { return {IoErrorKind::InvalidData, std::move(m)}; }
    static IoError invalid_input(std::string m) { return {IoErrorKind::InvalidInput, std::move(m)}; }
    static IoError unsupported(std::string m) { return {IoErrorKind::Unsupported, std::move(m)}; }
    static IoError unexpected_eof(std::string m) { return {IoErrorKind::UnexpectedEof, std::move(m)}; }
    static IoError other(std::string m) { return {IoErrorKind::Other, std::move(m)}; }
    // From an errno value, with the operating system's own text.
    static IoError from_errno(int err);

    bool operator==(const IoError&) const = default;
};

// Thrown only when an invariant of this code is broken; never for bad input.
class InternalFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Damage in a database file met by a read after the file was opened (a record, cell or string
// id that does not decode). The store's reads have no failure result, so they throw this; the
// statement boundary catches it. what() is "database file {path} is damaged: {detail}".
class CorruptData : public std::runtime_error {
public:
    CorruptData(std::string path, std::string detail);
    const std::string& path() const { return path_; }
    const std::string& detail() const { return detail_; }

private:
    std::string path_;
    std::string detail_;
};

template <class T, class E = IoError>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
    T&& value() && { return std::move(checked_value()); }
    T* operator->() { return &checked_value(); }
    const T* operator->() const { return &const_cast<Result*>(this)->checked_value(); }
    T& operator*() & { return checked_value(); }
    const T& operator*() const& { return const_cast<Result*>(this)->checked_value(); }

    E& error() & { return checked_error(); }
    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    T& checked_value() {
        if (!ok()) throw InternalFault("value() of a failed Result");
        return std::get<0>(v_);
    }
    E& checked_error() {
        if (ok()) throw InternalFault("error() of a successful Result");
        return std::get<1>(v_);
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Err<F> e) : failed_(true), error_(std::move(e.error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (failed_) throw InternalFault("value() of a failed Result");
    }
    E& error() & { return checked_error(); }
    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    E& checked_error() {
        if (!failed_) throw InternalFault("error() of a successful Result");
        return error_;
    }
    bool failed_ = false;
    E error_{};
};

template <class E = IoError>
using Status = Result<void, E>;

}  // namespace mirelo

#define MIRELO_CONCAT_INNER(a, b) a##b
#define MIRELO_CONCAT(a, b) MIRELO_CONCAT_INNER(a, b)

// Evaluates a Result; on failure returns its error from the enclosing function.
#define MIRELO_TRY_STATUS(expr)                                           \
    do {                                                                  \
        auto&& mirelo_try_r_ = (expr);                                    \
        if (!mirelo_try_r_.ok()) return ::mirelo::Err{std::move(mirelo_try_r_).error()}; \
    } while (0)

// Declares `decl` from the value of a Result, or returns its error.
#define MIRELO_TRY(decl, expr) MIRELO_TRY_IMPL(decl, expr, MIRELO_CONCAT(mirelo_try_, __LINE__))
#define MIRELO_TRY_IMPL(decl, expr, tmp)                             \
    auto tmp = (expr);                                               \
    if (!tmp.ok()) return ::mirelo::Err{std::move(tmp).error()};     \
    decl = std::move(tmp).value()
