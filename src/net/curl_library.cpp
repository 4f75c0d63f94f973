/*
 * Finds libcurl's functions at run time with dlopen and dlsym and passes calls on through a table
 * of function pointers. Each wrapper first asks Library(), which runs Load once under a once flag.
 * Load publishes the table only after every symbol was found and the global set-up succeeded.
 * Until then g_loaded stays null, g_error holds the reason, and the wrappers answer with failure
 * values of their own. A load that failed is not tried again, as the flag counts Load's normal
 * return as done.
 */
#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace vexilo::curl {
namespace {

// The run-time name of the libcurl the program is built against (Debian's libcurl4).
constexpr const char* kLibraryName = "libcurl.so.4";

std::once_flag g_once;
Functions g_functions{};
// Set as Load's last step, so a half-filled g_functions is never handed to a caller.
const Functions* g_loaded = nullptr;
std::string g_error;

// Casts the symbol to the type of the pointer it fills, so the declared signature must match
// libcurl's. A missing symbol leaves *out untouched.
template <class Pointer>
bool Find(void* library, const char* name, Pointer* out) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    g_error = std::string("libcurl has no function ") + name;
    return false;
  }
  *out = reinterpret_cast<Pointer>(symbol);
  return true;
}

void Load() {
  // Never closed: handles may live on other threads until the process ends.
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, which must not reach the string concatenation.
    const char* reason = dlerror();
    g_error = std::string("cannot load ") + kLibraryName + ": " + (reason ? reason : "unknown error");
    return;
  }
  CURLcode (*global_init)(long) = nullptr;
  Functions& f = g_functions;
  // The chain stops at the first missing symbol, so g_error names that one.
  if (!Find(library, "curl_global_init", &global_init) || !Find(library, "curl_easy_init", &f.easy_init) ||
      !Find(library, "curl_easy_setopt", &f.easy_setopt) || !Find(library, "curl_easy_perform", &f.easy_perform) ||
      !Find(library, "curl_easy_cleanup", &f.easy_cleanup) ||
      !Find(library, "curl_easy_strerror", &f.easy_strerror) ||
      !Find(library, "curl_slist_append", &f.slist_append) ||
      !Find(library, "curl_slist_free_all", &f.slist_free_all) || !Find(library, "curl_url", &f.url) ||
      !Find(library, "curl_url_cleanup", &f.url_cleanup) || !Find(library, "curl_url_get", &f.url_get) ||
      !Find(library, "curl_url_set", &f.url_set) || !Find(library, "curl_url_strerror", &f.url_strerror) ||
      !Find(library, "curl_free", &f.free)) {
    return;
  }
  // curl_global_init must run before the first handle and not concurrently with anything
  // else in libcurl, which the once flag gives; the cleanup is never called, as other threads
  // may still hold handles at exit.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // Called through the table, not the wrapper of the same name: that would enter call_once again
    // from inside Load and hang.
    g_error = std::string("libcurl's set-up failed: ") + f.easy_strerror(rc);
    return;
  }
  g_loaded = &g_functions;
}

}  // namespace

const Functions* Library() {
  // Threads arriving during the load wait here until it ends, so g_loaded and g_error can be read
  // afterwards without a lock.
  std::call_once(g_once, Load);
  return g_loaded;
}

std::string LoadError() {
  // Asking for the reason triggers the load itself, so g_error is final when it is read.
  if (Library() != nullptr) return {};
  return g_error;
}

std::string LoadErrorSuffix() {
  std::string error = LoadError();
  return error.empty() ? error : ": " + error;
}

// Meant to be asked after a null handle: with the table present, lack of memory is the remaining
// explanation given.
std::string NoHandleReason() { return Library() ? "out of memory" : LoadError(); }

CURL* easy_init() {
  const Functions* library = Library();
  return library ? library->easy_init() : nullptr;
}

CURLcode easy_perform(CURL* handle) {
  const Functions* library = Library();
  return library ? library->easy_perform(handle) : CURLE_FAILED_INIT;
}

void easy_cleanup(CURL* handle) {
  // Without the library no handle can have been created, so there is nothing to release.
  if (const Functions* library = Library()) library->easy_cleanup(handle);
}

const char* easy_strerror(CURLcode code) {
  const Functions* library = Library();
  return library ? library->easy_strerror(code) : "libcurl is not loaded";
}

curl_slist* slist_append(curl_slist* list, const char* line) {
  const Functions* library = Library();
  // Null means failure, as in libcurl: the list passed in is unchanged and still the caller's to
  // free.
  return library ? library->slist_append(list, line) : nullptr;
}

void slist_free_all(curl_slist* list) {
  if (const Functions* library = Library()) library->slist_free_all(list);
}

CURLU* url() {
  const Functions* library = Library();
  return library ? library->url() : nullptr;
}

void url_cleanup(CURLU* handle) {
  if (const Functions* library = Library()) library->url_cleanup(handle);
}

CURLUcode url_get(const CURLU* handle, CURLUPart part, char** text, unsigned int flags) {
  const Functions* library = Library();
  return library ? library->url_get(handle, part, text, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode url_set(CURLU* handle, CURLUPart part, const char* text, unsigned int flags) {
  const Functions* library = Library();
  return library ? library->url_set(handle, part, text, flags) : CURLUE_BAD_HANDLE;
}

const char* url_strerror(CURLUcode code) {
  const Functions* library = Library();
  return library ? library->url_strerror(code) : "libcurl is not loaded";
}

void free(void* text) {
  if (const Functions* library = Library()) library->free(text);
}

}  // namespace vexilo::curl
