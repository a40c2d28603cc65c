#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kestrone {

// The value of an operation that worked, or the text that says why it did not.
// Failures are texts because, at every boundary where they matter here, they
// end up in front of the page as a message.
template <typename T>
class [[nodiscard]] Result {
public:
    static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result failure(std::string message) { return Result(std::in_place_index<1>, std::move(message)); }

    bool ok() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    const std::string& error() const { return std::get<1>(state_); }

private:
    template <std::size_t Index, typename Arg>
    Result(std::in_place_index_t<Index> index, Arg&& arg) : state_(index, std::forward<Arg>(arg)) {}

    std::variant<T, std::string> state_;
};

// The value of a Result that only says whether something worked.
struct Done {};

}  // namespace kestrone
