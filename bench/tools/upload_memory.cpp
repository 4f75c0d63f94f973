// Peak resident memory of the client's upload request, for scripts/bench-upload.sh.
//
//   upload_memory [--dry] API UID TOKEN FILE...
//
// Starts one thread per FILE; once all exist they call vexilo::SendUpload at the same moment.
// With --dry each thread only creates the libcurl handle an upload would use and sends
// nothing: the same process with its threads set up, the baseline. Prints
//   peak_kib=<ru_maxrss> sent=<uploads> accepted=<answers with code 200> retried=<count>
// and fails when an upload was not accepted, so a broken host can't pass for a cheap one.
//
// The development host listens with a backlog of 5 and drops a connection whose request has
// not begun within a second: of 20 simultaneous connections on a busy machine a few are
// sometimes reset before they are served. Such an upload is sent again at once, at most
// twice, while the others still run; the retries are printed as retried=<count>.
#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/upload_request.h"

int main(int argc, char** argv) {
  int first = 1;
  bool dry = false;
  if (argc > 1 && std::strcmp(argv[1], "--dry") == 0) {
    dry = true;
    first = 2;
  }
  if (argc - first < 4) {
    std::fprintf(stderr, "usage: upload_memory [--dry] API UID TOKEN FILE...\n");
    return 2;
  }
  const std::string api = argv[first], uid = argv[first + 1], token = argv[first + 2];
  std::vector<std::string> files(argv + first + 3, argv + argc);

  std::barrier start(static_cast<std::ptrdiff_t>(files.size()));
  std::atomic<int> accepted{0};
  std::atomic<int> retried{0};
  std::vector<std::string> failures(files.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (dry) {
        vexilo::http::Easy easy;
        if (easy) accepted.fetch_add(1);
        return;
      }
      vexilo::UploadResult result = vexilo::SendUpload(api, uid, token, files[i]);
      for (int retry = 0; retry < 2 && result.failed_step == vexilo::UploadStep::kSend; ++retry) {
        retried.fetch_add(1);
        result = vexilo::SendUpload(api, uid, token, files[i]);
      }
      if (result.failed_step == vexilo::UploadStep::kNone && result.body.find("\"code\":200") != std::string::npos) {
        accepted.fetch_add(1);
      } else {
        failures[i] = result.error ? result.error.message() : result.body.substr(0, 200);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak_kib=%ld sent=%zu accepted=%d retried=%d\n", usage.ru_maxrss, dry ? 0 : files.size(),
              accepted.load(), retried.load());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!failures[i].empty()) std::fprintf(stderr, "%s: %s\n", files[i].c_str(), failures[i].c_str());
  }
  return accepted.load() == static_cast<int>(files.size()) ? 0 : 1;
}
