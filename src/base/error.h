#pragma once

#include <string>
#include <utility>

namespace vexilo {

// The error half of an operation's result: empty when the operation succeeded.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  explicit operator bool() const noexcept { return failed_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
  bool failed_ = false;
};

// A value together with the error of the operation that produced it.
template <class T>
struct Result {
  T value{};
  Error error;
};

}  // namespace vexilo
