#pragma once
// A value or a human-readable error text. Errors cross layers as values.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace runtime {

struct Error {
    std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

    const std::string& error() const { assert(!ok()); return std::get<1>(v_).text; }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    bool operator==(const Result& o) const = default;

private:
    std::variant<T, Error> v_;
};

inline bool operator==(const Error& a, const Error& b) { return a.text == b.text; }

// Result of an operation with no value.
struct Unit {
    bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace runtime
