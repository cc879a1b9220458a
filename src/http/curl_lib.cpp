#include "http/curl_lib.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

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
      sys::Sym("curl_share_init", c.share_init),     sys::Sym("curl_share_setopt", c.share_setopt),
      sys::Sym("curl_share_cleanup", c.share_cleanup),
  };
  l.err = sys::OpenLibrary("libcurl.so.4", "libcurl", symbols);
  if (!l.err) global_init(CURL_GLOBAL_DEFAULT);
  return l;
}

// The idle caches. A cache is either here or held by exactly one Easy.
// `mu` guards `idle` and `pid`.
struct Pool {
  static constexpr size_t kMaxIdle = 4;  // each keeps up to libcurl's 5 idle connections
  std::mutex mu;
  std::vector<CURLSH*> idle;
  pid_t pid = ::getpid();
};

// Never destroyed: a thread still making a request as the process exits
// may give its cache back after static destruction began.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

CURLSH* takeCaches(const CurlLib& curl) {
  Pool& p = pool();
  {
    std::lock_guard l(p.mu);
    if (p.pid != ::getpid()) {
      // A forked child: the parent's connections are the parent's. They
      // are dropped without a word (cleaning up would shut them down).
      p.idle.clear();
      p.pid = ::getpid();
    }
    if (!p.idle.empty()) {
      CURLSH* sh = p.idle.back();
      p.idle.pop_back();
      return sh;
    }
  }
  CURLSH* sh = curl.share_init();
  if (!sh) return nullptr;
  for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
    curl.share_setopt(sh, CURLSHOPT_SHARE, d);
  return sh;
}

void giveBack(const CurlLib& curl, CURLSH* sh) {
  Pool& p = pool();
  {
    std::lock_guard l(p.mu);
    if (p.pid == ::getpid() && p.idle.size() < Pool::kMaxIdle) {
      p.idle.push_back(sh);
      return;
    }
    if (p.pid != ::getpid()) return;  // taken before a fork: the parent's
  }
  curl.share_cleanup(sh);
}

curl_socket_t openCloexec(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

base::Result<const CurlLib*> Curl() {
  static const Loaded loaded = load();  // once, on the first call of any thread
  if (loaded.err) return base::Fail(loaded.err);
  return &loaded.lib;
}

Easy::Easy(const CurlLib& curl) : curl_(curl), caches_(takeCaches(curl)) {
  handle_ = curl.easy_init();
  if (!handle_) return;
  curl.easy_setopt(handle_, CURLOPT_OPENSOCKETFUNCTION, openCloexec);
  if (caches_) curl.easy_setopt(handle_, CURLOPT_SHARE, caches_);
}

Easy::~Easy() {
  if (handle_) curl_.easy_cleanup(handle_);  // first: it leaves its connection in the caches
  if (caches_) giveBack(curl_, caches_);
}

}  // namespace kelvra::http
