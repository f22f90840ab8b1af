#pragma once

#include <utility>

namespace vemo {

/// Calls a function when the scope is left, by whichever way.
template <class Function>
class scope_exit {
public:
    explicit scope_exit(Function function) : m_function(std::move(function)) {}
    scope_exit(const scope_exit&) = delete;
    scope_exit& operator=(const scope_exit&) = delete;
    ~scope_exit() { m_function(); }

private:
    Function m_function;
};

}  // namespace vemo
