/*
 * Result holds either a T at variant index 0 or an E at index 1, and it can be built implicitly
 * from either, so a function can return a value or err(...) alike. ok() and the bool conversion
 * test that index; value() and error() assert the matching side, and error() hands back the text
 * itself when E is Error. Status is a Result over the empty Unit, for operations that only succeed
 * or fail.
 */
#pragma once
// A value or an error. Errors cross layers as values; by default the error is
// a human-readable text.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace runtime {

struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    // Returns a copy of the held value; the fallback is returned only when an error is held.
    T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

    // The error; for the default error type its text.
    decltype(auto) error() & {
        assert(!ok());
        return unwrap(std::get<1>(v_));
    }
    decltype(auto) error() const& {
        assert(!ok());
        return unwrap(std::get<1>(v_));
    }
    decltype(auto) error() && {
        assert(!ok());
        return std::move(unwrap(std::get<1>(v_)));
    }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Two Results are equal only when both hold the same side and its contents compare equal,
    // through the variant's own comparison.
    bool operator==(const Result& o) const = default;

private:
    // Reduces Error to its text for error(); any other error type is returned whole, so callers of
    // the default type deal in plain strings.
    template <class X>
    static auto& unwrap(X& e) {
        if constexpr (std::is_same_v<std::remove_const_t<X>, Error>)
            return e.text;
        else
            return e;
    }

    std::variant<T, E> v_;
};

// Result of an operation with no value.
struct Unit {
    bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace runtime
