#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vexilo::test {

// Sets an environment variable (nullptr unsets it) and puts the old value back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const char* value) {
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The proxy variables of the machine running the tests, unset for as long as this lives.
class NoProxyEnv {
 public:
  NoProxyEnv() = default;

 private:
  ScopedEnv vars_[8] = {{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                        {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr},
                        {"ALL_PROXY", nullptr},   {"all_proxy", nullptr}};
};

}  // namespace vexilo::test
