#include "appengine/catalog.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "http/client.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"
#include "update/repo.hpp"

namespace kelvra::appengine {

namespace {

// A file being downloaded: created on the first piece of a 200 answer,
// removed again unless the download ends well.
struct partFile {
  std::string path;
  int fd = -1;
  int64_t written = 0;
  base::Error err;
  bool keep = false;

  ~partFile() {
    if (fd >= 0) ::close(fd);
    if (created && !keep) ::unlink(path.c_str());
  }
  bool open() {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = base::PathError("open", path, errno);
      return false;
    }
    created = true;
    return true;
  }
  bool write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::PathError("write", path, errno);
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    return true;
  }
  base::Error close() {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? base::Error() : base::PathError("close", path, errno);
  }

 private:
  bool created = false;
};

}  // namespace

bool AppCatalog::Get(std::string_view name, AppCatalogE& entry) const {
  auto it = Apps.find(base::ascii::ToLower(base::ascii::TrimSpace(name)));
  if (it == Apps.end()) return false;
  entry = it->second;
  return true;
}

bool AppCatalog::VendorRelease(std::string_view name, std::string_view version, AppRelease& release) const {
  AppCatalogE entry;
  if (!Get(name, entry) || !entry.IsVendor()) return false;
  version = base::ascii::TrimSpace(version);
  for (const AppRelease& r : entry.Versions)
    if (r.Version == version) {
      release = r;
      return true;
    }
  return false;
}

AppCatalogLoader& appCatalogLoader() {
  static AppCatalogLoader loader;
  return loader;
}

base::Result<AppCatalog> appCatalog() {
  const AppCatalogLoader& load = appCatalogLoader();
  bool missing = !load;
  base::Result<AppCatalog> got = AppCatalog{};
  if (load) got = load(missing);
  if (missing)
    return base::Fail(opreg::Fail("catalog_missing", "",
                                  "this node has no application catalogue yet — run `kelvctl app mirror sync`"));
  return got;
}

base::Result<std::string> appRepoURL() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return update::repoURL(*node);
}

base::Error appDownload(const std::string& url, const std::string& path, int64_t limit) {
  partFile part;
  part.path = path;
  bool tooLarge = false;
  http::Outgoing req;
  req.url = url;
  req.timeout = std::chrono::seconds(600);
  req.on_body = [&](const http::Answer& head, std::string_view piece) {
    if (head.status != 200) return false;
    if (part.fd < 0) {
      // A declared length above the limit ends the download before it starts.
      std::string declared = head.Header("content-length");
      if (!declared.empty() && std::strtoll(declared.c_str(), nullptr, 10) > limit) {
        tooLarge = true;
        return false;
      }
      if (!part.open()) return false;
    }
    if (part.written + static_cast<int64_t>(piece.size()) > limit) {
      tooLarge = true;
      return false;
    }
    return part.write(piece);
  };
  auto answer = http::Call(req);
  if (!answer)
    return opreg::Fail("release_unavailable", "", base::Sprintf("%s could not be fetched: %v", url, answer.error()));
  if (answer->status != 200)
    return opreg::Fail("release_unavailable", "", base::Sprintf("%s: %s", url, answer->status_line));
  if (tooLarge)
    return opreg::Fail("release_too_large", "", base::Sprintf("%s is larger than the %s this node will download", url,
                                                              textfmt::humanBytes(limit)));
  if (part.err) return part.err;
  // An empty body writes no piece: the file is made here.
  if (part.fd < 0 && !part.open()) return part.err;
  if (base::Error err = part.close()) return err;
  part.keep = true;
  return {};
}

base::Result<std::vector<std::string>> appFileDigests(const std::string& path,
                                                      const std::vector<std::string_view>& algorithms) {
  using MDCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;
  std::vector<MDCtx> mds;
  for (std::string_view name : algorithms) {
    const EVP_MD* md = EVP_get_digestbyname(std::string(name).c_str());
    if (!md) return base::Fail(base::Errorf("unknown digest %s", name));
    mds.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(mds.back().get(), md, nullptr);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, e));
    }
    if (n == 0) break;
    for (MDCtx& md : mds) EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> out;
  for (MDCtx& md : mds) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), sum, &len);
    out.push_back(base::Sprintf("%x", std::string(reinterpret_cast<const char*>(sum), len)));
  }
  return out;
}

base::Result<std::string> appSHA256(const std::string& path) {
  auto sums = appFileDigests(path, {"sha256"});
  if (!sums) return base::Fail(sums.error());
  return std::move(sums->front());
}

}  // namespace kelvra::appengine
