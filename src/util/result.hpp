// Result values: a value or an error sentence meant for a human reader.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quorvel {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

// Holds a T or an Error, never both. Check ok() before reading: std::get throws
// std::bad_variant_access when the other one is held.
template <class T>
class [[nodiscard]] Result {
public:
    // Implicit, like the Error constructor, so a function can return a plain value or make_error()
    // directly.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Lets std::move(r).value() take the value out without a copy.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    const Error& error() const { return std::get<1>(v_); }
    const std::string& message() const { return std::get<1>(v_).message; }

private:
    std::variant<T, Error> v_;
};

// For calls that have nothing to return. The flag alone decides, so an Error with an empty message
// is still a failure. On success error() answers an empty Error, where the general form throws.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : ok_(false), error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { return error_; }
    const std::string& message() const { return error_.message; }

private:
    bool ok_ = true;
    Error error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status{}; }

}  // namespace quorvel
