/*
 * Err wraps an error so that err(e) converts into any Result whose error type can be built from
 * it. Result<T, E> keeps either value in a variant, index 0 meaning success, and its accessors
 * assert on the wrong side, so callers test ok() or the bool conversion first. The void
 * specialisation keeps an error beside a flag, and ok converts to any Result<void, E>.
 */
#pragma once
// A value or an error, returned across crate boundaries in place of exceptions.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace emu_core {

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Takes an Err of any type E can be built from: err("bad") yields Err<const char*> after
    // decay, which still initialises a Result<T, std::string>.
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // Returns a copy of the value, or a T built from the fallback, without asserting on either
    // side.
    template <class U>
    T value_or(U&& fallback) const& { return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback)); }

private:
    std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
    Result(Err<F> e) : err_(E(std::move(e.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    E& error() & { assert(failed_); return err_; }
    const E& error() const& { assert(failed_); return err_; }
    E&& error() && { assert(failed_); return std::move(err_); }

private:
    // A successful Result still holds an E, so E must be default-constructible.
    E err_{};
    bool failed_ = false;
};

// Success of a Result<void, E>.
inline constexpr struct Ok {
    template <class E>
    operator Result<void, E>() const { return Result<void, E>(); }
} ok{};

}  // namespace emu_core
