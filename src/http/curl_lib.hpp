// libcurl, opened on first use (sys/dynlib.hpp): the program does not link
// it, so only the commands that make an outbound request load it and its
// dependencies. Every user of libcurl in the program calls it through this
// table. `Curl()` opens the library once, runs curl_global_init, and gives
// the table, or the error "libcurl is not installed: <reason>".
//
// `Easy` is the handle of one request. Handles share libcurl's caches of
// live connections, TLS sessions and DNS answers through a small pool: a
// request to a server an earlier one reached takes that kept connection
// instead of a new TCP and TLS handshake (and a fresh load of the trust
// store). A cache serves one request at a time, whatever the thread: a
// handle takes one from the pool (or a new one) for its life and gives it
// back, so no cache is ever used by two threads at once. libcurl gives a kept
// connection only to a request with the same scheme, host, port, connect-to
// target, proxy and TLS settings (CA file and path, client certificate,
// versions, verification); a request that wants no kept connection sets
// CURLOPT_FRESH_CONNECT and CURLOPT_FORBID_REUSE. Every socket of a handle
// is close-on-exec. A child process after fork() starts with an empty pool.
#pragma once

#include <curl/curl.h>

#include "base/error.hpp"

namespace kelvra::http {

struct CurlLib {
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  void (*free)(void*) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH*) = nullptr;
};

base::Result<const CurlLib*> Curl();

// A handle for one request on the pool's caches, set to libcurl's defaults
// otherwise; get() is null when libcurl could not make one.
class Easy {
 public:
  explicit Easy(const CurlLib& curl);
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  const CurlLib& curl_;
  CURLSH* caches_ = nullptr;
  CURL* handle_ = nullptr;
};

}  // namespace kelvra::http
