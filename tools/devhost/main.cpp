// vexilo-devhost: the development image host, run beside the client for manual testing.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "devhost.h"

namespace {

// Runs the development image host from the command line: main lays the options over their
// defaults, splits the listen address, starts DevHost, prints its URLs and then sleeps until
// SIGINT or SIGTERM. The signals are blocked before the host is built, and the host is stopped
// before main returns. Exit code 2 means bad arguments, 1 a failed start, and 0 help or a normal
// stop.
void Usage() {
  std::cerr << "usage: vexilo-devhost [--listen HOST:PORT] [--storage DIR] [--uid UID] [--token TOKEN]\n"
               "  --listen   address to serve on (default 127.0.0.1:11281)\n"
               "  --storage  folder for uploaded images, created when missing (default ./devhost-storage)\n"
               "  --uid      UID that uploads must carry (default empty)\n"
               "  --token    token that uploads must carry (default empty)\n";
}

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080. A missing host or port
// returns false; host may already be overwritten when a later check fails.
bool SplitHostPort(const std::string& listen, std::string& host, int& port) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) return false;
  host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string digits = listen.substr(colon + 1);
  // With digits alone and at most five of them, std::stoi can neither throw nor overflow; 99999
  // gets through here and is refused by the range test below.
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) return false;
  port = std::stoi(digits);
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:11281";
  vexilo::devhost::Options options;
  options.storage = "devhost-storage";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    }
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--storage") {
      options.storage = value;
    } else if (arg == "--uid") {
      options.uid = value;
    } else if (arg == "--token") {
      options.token = value;
    } else {
      Usage();
      return 2;
    }
  }
  std::string host;
  int port = 0;
  if (!SplitHostPort(listen, host, port)) {
    std::cerr << "vexilo-devhost: --listen wants HOST:PORT, got \"" << listen << "\"\n";
    return 2;
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vexilo::devhost::DevHost devhost(options);
  if (devhost.Start(host, port) < 0) {
    std::cerr << "vexilo-devhost: cannot listen on " << listen << " with storage " << options.storage << '\n';
    return 1;
  }
  std::cout << "vexilo-devhost listening on " << devhost.BaseUrl() << " (upload URL " << devhost.UploadUrl() << ")"
            << std::endl;

  // Shutdown runs from here as ordinary code on the main thread, not inside a signal handler.
  int received = 0;
  sigwait(&stop_signals, &received);
  devhost.Stop();
  return 0;
}
