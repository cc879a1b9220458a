#include "http/curl_lib.hpp"

#include <mutex>

#include "sys/dynlib.hpp"

namespace kelvra::http {

namespace {

struct Loaded {
  CurlLib lib;
  base::Error err;
};

Loaded load() {
  Loaded l;
  CurlLib& c = l.lib;
  CURLcode (*global_init)(long) = nullptr;
  const sys::LibSymbol symbols[] = {
      sys::Sym("curl_global_init", global_init),     sys::Sym("curl_easy_init", c.easy_init),
      sys::Sym("curl_easy_setopt", c.easy_setopt),   sys::Sym("curl_easy_perform", c.easy_perform),
      sys::Sym("curl_easy_getinfo", c.easy_getinfo), sys::Sym("curl_easy_cleanup", c.easy_cleanup),
      sys::Sym("curl_easy_strerror", c.easy_strerror), sys::Sym("curl_slist_append", c.slist_append),
      sys::Sym("curl_slist_free_all", c.slist_free_all), sys::Sym("curl_url", c.url),
      sys::Sym("curl_url_set", c.url_set),           sys::Sym("curl_url_get", c.url_get),
      sys::Sym("curl_url_cleanup", c.url_cleanup),   sys::Sym("curl_free", c.free),
  };
  l.err = sys::OpenLibrary("libcurl.so.4", "libcurl", symbols);
  if (!l.err) global_init(CURL_GLOBAL_DEFAULT);
  return l;
}

}  // namespace

base::Result<const CurlLib*> Curl() {
  static const Loaded loaded = load();  // once, on the first call of any thread
  if (loaded.err) return base::Fail(loaded.err);
  return &loaded.lib;
}

}  // namespace kelvra::http
