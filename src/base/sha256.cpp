/*
 * Computes SHA-256 digests as lowercase hex, for a block of memory, for data arriving in pieces
 * and for a whole file. The file version feeds its reads through Sha256Stream, so memory use stays
 * at one buffer whatever the file's size. In the first two an empty string means failure, which
 * the file version turns into an Error.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.h"

namespace vexilo {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string Hex(const unsigned char* digest, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: 0xaf gives 10 and 15, hence "af".
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 15]);
  }
  return text;
}

}  // namespace

std::string Sha256Hex(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return Hex(digest, length);
}

struct Sha256Stream::Context {
  DigestContext digest{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  failed_ = !context_->digest || EVP_DigestInit_ex(context_->digest.get(), EVP_sha256(), nullptr) != 1;
}

Sha256Stream::~Sha256Stream() = default;

// The first failure sticks: later pieces are skipped and Hex returns an empty string.
void Sha256Stream::Update(const void* data, std::size_t size) {
  if (!failed_ && EVP_DigestUpdate(context_->digest.get(), data, size) != 1) failed_ = true;
}

std::string Sha256Stream::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_->digest.get(), digest, &length) != 1) return {};
  failed_ = true;  // finished: a second call has nothing to give
  // Qualified because the member Hex hides the free function.
  return vexilo::Hex(digest, length);
}

Result<std::string> Sha256OfFile(const std::string& path, int64_t max_bytes) {
  // O_NONBLOCK: a FIFO under an image's name must not hold the worker.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return {{}, Error(SystemErrorText("open", path, errno))};
  // Asks the open descriptor, not the path, so the file checked is the file read.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return {{}, Error(SystemErrorText("stat", path, errno))};
  if (!S_ISREG(info.st_mode)) return {{}, Error("open " + path + ": not a regular file")};
  if (info.st_size > max_bytes) return {{}, Error("read " + path + ": larger than the limit")};
  Sha256Stream hash;
  std::vector<unsigned char> buffer(1 << 16);
  int64_t total = 0;
  while (true) {
    ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {{}, Error(SystemErrorText("read", path, errno))};
    if (got == 0) break;
    total += got;
    // The file may have grown since fstat, so the bytes actually read are counted too.
    if (total > max_bytes) return {{}, Error("read " + path + ": larger than the limit")};
    hash.Update(buffer.data(), static_cast<size_t>(got));
  }
  std::string hex = hash.Hex();
  if (hex.empty()) return {{}, Error("sha256: the digest failed")};
  return {std::move(hex), {}};
}

}  // namespace vexilo
