#pragma once

#include <curl/curl.h>

#include <string>
#include <type_traits>

// libcurl, loaded when the program first needs it rather than when it starts. Its dependency
// chain (TLS, Kerberos, LDAP, SSH, IDN and the rest) is most of the shared libraries the
// program would map, and their loading and constructors were most of the time from start to
// the API's first answer; a client that has nothing to upload need not pay for it at all.
//
// The functions below are the libcurl functions of the same names. When libcurl cannot be
// loaded each one fails the way libcurl itself reports failure (a null handle, an error code,
// a null list), and LoadError says why.
namespace vexilo::curl {

struct Functions {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

// Loads libcurl and runs its global set-up, once for the process; later calls return the same
// table. Null when the library or one of its functions is missing.
const Functions* Library();
// Why the library could not be loaded; empty when it was.
std::string LoadError();
// ": " and that reason, to follow a message; empty when the library was loaded.
std::string LoadErrorSuffix();
// Why libcurl gave no handle: that reason, or, with the library loaded, "out of memory".
std::string NoHandleReason();

CURL* easy_init();
CURLcode easy_perform(CURL* handle);
void easy_cleanup(CURL* handle);
const char* easy_strerror(CURLcode code);
curl_slist* slist_append(curl_slist* list, const char* line);
void slist_free_all(curl_slist* list);
CURLU* url();
void url_cleanup(CURLU* handle);
CURLUcode url_get(const CURLU* handle, CURLUPart part, char** text, unsigned int flags);
CURLUcode url_set(CURLU* handle, CURLUPart part, const char* text, unsigned int flags);
const char* url_strerror(CURLUcode code);
void free(void* text);

// Options take a long, a curl_off_t, a pointer or a function pointer, passed on as libcurl's
// variadic function reads them; an int would be read as a long.
template <class Value>
CURLcode easy_setopt(CURL* handle, CURLoption option, Value value) {
  static_assert(std::is_same_v<Value, long> || std::is_same_v<Value, curl_off_t> || std::is_pointer_v<Value> ||
                    std::is_null_pointer_v<Value>,
                "libcurl options take a long, a curl_off_t or a pointer");
  const Functions* library = Library();
  if (library == nullptr) return CURLE_FAILED_INIT;
  return library->easy_setopt(handle, option, value);
}

}  // namespace vexilo::curl
