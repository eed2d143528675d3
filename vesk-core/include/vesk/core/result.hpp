#pragma once

#include <utility>
#include <variant>

namespace vesk {

// A value or an error, for readers of outside data (std::expected is not
// usable with every compiler we build with: clang-14 for fuzzing, mingw).
template <class T, class E>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(v_); }

private:
    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}
    std::variant<T, E> v_;
};

}  // namespace vesk
