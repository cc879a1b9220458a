// libcurl, opened on first use (sys/dynlib.hpp): the program does not link
// it, so only the commands that make an outbound request load it and its
// dependencies. Every user of libcurl in the program calls it through this
// table. `Curl()` opens the library once, runs curl_global_init, and gives
// the table, or the error "libcurl is not installed: <reason>".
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
};

base::Result<const CurlLib*> Curl();

}  // namespace kelvra::http
