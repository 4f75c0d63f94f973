#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vexilo {

// The error half of an operation's result: empty when the operation succeeded.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}
  // An error led in by a message of the catalogue (base/messages.h: ErrorOf), in Chinese as
  // every error's message is, with a detail from outside after it.
  Error(int text_id, std::string lead, std::string_view detail)
      : message_(std::move(lead)), failed_(true), text_id_(text_id), lead_length_(message_.size()) {
    message_ += detail;
  }

  explicit operator bool() const noexcept { return failed_; }
  const std::string& message() const noexcept { return message_; }
  // The catalogue's message that leads it in, or -1; and what follows that lead.
  int text_id() const noexcept { return text_id_; }
  std::string_view detail() const noexcept { return std::string_view(message_).substr(lead_length_); }

 private:
  std::string message_;
  bool failed_ = false;
  int text_id_ = -1;
  size_t lead_length_ = 0;
};

// A value together with the error of the operation that produced it.
template <class T>
struct Result {
  T value{};
  Error error;
};

}  // namespace vexilo
