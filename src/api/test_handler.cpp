/*
 * Runs the compression on one fixed sample path; the answer is 200 whether it succeeds or fails,
 * so only standard output tells the outcome.
 */
#include "api/test_handler.h"

#include <iostream>

#include "image/compress.h"

namespace vexilo {

HttpResponse Test(Client&, const HttpRequest&) {
  Error error = CompressImage(kCompressSamplePath);
  std::cout << (error ? error.message() : std::string("<nil>")) << std::endl;
  return HttpResponse{200, "", "", {}, {}};
}

}  // namespace vexilo
