// Result<T>: the one error-as-value type of the back end. A function that can
// fail returns either its value or an error text; nothing is thrown across
// module boundaries.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zoq::core {

// An error text, kept apart from T so that Result<std::string> stays unambiguous.
struct Err {
    std::string text;
};

inline Err fail(std::string text) { return Err{std::move(text)}; }

// E is the error: a text by default; a layer whose callers look at more than
// the text (the database layer's DbError with SQLite's code, the HTTP client's
// HttpError) names its error type, and the same Result carries it.
template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Err e) requires std::is_same_v<E, std::string> : v_(std::in_place_index<1>, std::move(e.text)) {}
    Result(E e) requires(!std::is_same_v<E, std::string>) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(v_); }
    // The error in the form a function returning Result<U, E> returns it.
    Err err() const requires std::is_same_v<E, std::string> { return Err{error()}; }
    const E& err() const requires(!std::is_same_v<E, std::string>) { return error(); }

private:
    std::variant<T, E> v_;
};

// Success without a value, or the error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Err e) requires std::is_same_v<E, std::string> : failed_(true), error_(std::move(e.text)) {}
    Result(E e) requires(!std::is_same_v<E, std::string>) : failed_(true), error_(std::move(e)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return error_; }
    Err err() const requires std::is_same_v<E, std::string> { return Err{error_}; }
    const E& err() const requires(!std::is_same_v<E, std::string>) { return error_; }

private:
    bool failed_ = false;
    E error_{};
};

using Status = Result<void>;

}  // namespace zoq::core

// The error-as-value vocabulary that every folder's signatures spell: named
// in zoq itself so that `Result<T>` and `fail(...)` read the same everywhere.
namespace zoq {
using core::fail;
using core::Result;
using core::Status;
}  // namespace zoq

// Propagates the error of an expression that yields a Result.
#define ZOQ_TRY(expr)                          \
    do {                                       \
        auto&& zoq_try_r_ = (expr);            \
        if (!zoq_try_r_.ok()) return zoq_try_r_.err(); \
    } while (0)
