#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace testing_support {

// The `ErrorType` that `action` throws. When it throws nothing, the test fails through the
// exception thrown here; any other exception passes through.
template <class ErrorType, class Action>
ErrorType error_of(Action&& action) {
  try {
    std::forward<Action>(action)();
  } catch (const ErrorType& error) {
    return error;
  }
  throw std::logic_error(std::string("expected an error of type ") + typeid(ErrorType).name() + ", none was thrown");
}

}  // namespace testing_support
