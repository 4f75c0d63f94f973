#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexilo::test {

// Another account of the machine, for what other users can do to the client: the
// unprivileged user nobody. Acting as it takes root.
constexpr uint32_t kOtherUid = 65534;
bool CanActAsAnotherAccount();

// A TCP listener of the other account on `host` (numeric) and `port` (0 picks one), for as
// long as the object lives. It accepts connections and counts the bytes they send.
class ForeignListener {
 public:
  ForeignListener(const std::string& host, int port);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // The bound port, or -1 when it could not bind.
  int port() const { return port_; }
  // Ends the listener and returns what its connections sent, in bytes.
  size_t Finish();

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  int stop_fd_ = -1;    // closed to end the child
  int report_fd_ = -1;  // the child writes its port, then its byte count
  size_t received_ = 0;
};

}  // namespace vexilo::test
