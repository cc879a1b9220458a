/*
 * Fetches the published application catalogue, verifies its signature and keeps it as one local
 * file, answers queries over the decoded document, and downloads and hashes files. A sync takes
 * the address from appCatalogURL, gets document and signature through appFetchVerified, then
 * checks format, channel and age before SaveAppCatalog replaces the local file. Readers call
 * appCatalog, which decodes that file afresh, and query the result; the lookups build on Get and
 * hand out copies. Downloads stream through a partFile, which deletes its file unless it was
 * marked to be kept. The mirror's CA path is process-wide state behind a mutex, copied out for
 * each request.
 */
#include "appengine/catalog.hpp"

#include "appengine/stage.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "http/client.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"
#include "update/chain.hpp"
#include "update/repo.hpp"
#include "update/trust.hpp"

namespace kelvra::appengine {

namespace {

// A file being downloaded: created on the first piece of a 200 answer,
// removed again unless the download ends well.
struct partFile {
  std::string path;  // as errors name it
  int dirFd = AT_FDCWD;
  std::string name;  // relative to dirFd
  int fd = -1;
  // Bytes on disk so far; the size limit is checked against this before each piece is written.
  int64_t written = 0;
  // Set by open() and write(), because the body callback can only answer false; the caller reads
  // the reason here after the request has ended.
  base::Error err;
  // Set only after close() succeeded, so each earlier return leaves the destructor to remove the
  // file.
  bool keep = false;

  // Runs on each way out of a download. An open that failed leaves `created` false, so a file that
  // was already there under that name is not removed.
  ~partFile() {
    if (fd >= 0) ::close(fd);
    if (created && !keep) ::unlinkat(dirFd, name.c_str(), 0);
  }
  bool open() {
    // O_EXCL makes an existing name an error instead of overwriting it, and O_NOFOLLOW refuses a
    // link as the last component.
    fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = base::PathError("open", path, errno);
      return false;
    }
    created = true;
    return true;
  }
  bool write(std::string_view piece) {
    // A write may take only part of the piece: of 10 bytes with 4 taken, the loop goes round again
    // for the other 6.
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
  // Closes explicitly so that an error reported only at close still fails the download; the
  // destructor could not report it.
  base::Error close() {
    int rc = ::close(fd);
    // Cleared even when the close failed, so the destructor does not close the same number twice.
    fd = -1;
    return rc == 0 ? base::Error() : base::PathError("close", path, errno);
  }

 private:
  // True once this object made the file itself; it is what allows the destructor to unlink the
  // name.
  bool created = false;
};


// A static inside a function is built on first use, so the order in which source files are
// initialised does not matter.
std::mutex& mirrorCAMu() {
  static std::mutex mu;
  return mu;
}
std::string& mirrorCAFile() {
  static std::string file;
  return file;
}
// Returns a copy made under the lock, so a request keeps its own path even if the setting changes
// while it runs.
std::string mirrorCA() {
  std::lock_guard<std::mutex> l(mirrorCAMu());
  return mirrorCAFile();
}

// Applied to the name asked for, not to the keys of the document: " PHPBB " finds "phpbb", while a
// key holding capitals would match no query.
std::string norm(std::string_view name) { return base::ascii::ToLower(base::ascii::TrimSpace(name)); }

// The catalogue's limits: the document 4 MiB, its signature 64 KiB.
constexpr int64_t kCatalogLimit = 4194304;
constexpr int64_t kSignatureLimit = 65536;

// The digest's 32 raw bytes go to %x as a string, which gives two hexadecimal digits a byte, 64 in
// all.
std::string sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  return base::Sprintf("%x", std::string(reinterpret_cast<const char*>(sum), len));
}

}  // namespace

void appSetMirrorCAForTesting(std::string caFile) {
  std::lock_guard<std::mutex> l(mirrorCAMu());
  mirrorCAFile() = std::move(caFile);
}

// The locale is trimmed but its case counts, so " nl_NL " matches and "NL_nl" does not. `out` is
// left as it was when the answer is false.
bool AppRelease::For(std::string_view locale, AppReleaseFile& out) const {
  locale = base::ascii::TrimSpace(locale);
  // Answered before the map is looked at, so an "en_US" entry in Locales never replaces the
  // release's own file.
  if (locale.empty() || locale == "en_US") {
    out = AppReleaseFile{File, SHA256, Bytes};
    return true;
  }
  auto it = Locales.find(std::string(locale));
  if (it == Locales.end()) return false;
  out = it->second;
  return true;
}

std::vector<std::string> AppRelease::LocaleNames() const {
  std::vector<std::string> out{"en_US"};
  // "en_US" is already in the list, so skipping it in the map avoids a duplicate.
  for (const auto& [name, file] : Locales)
    if (name != "en_US") out.push_back(name);
  // The map is sorted, but "en_US" was put in front: en_US, de_DE, nl_NL becomes de_DE, en_US,
  // nl_NL.
  std::sort(out.begin(), out.end());
  return out;
}

// Copies the whole entry with its releases, so the caller's copy does not depend on the catalogue
// living on. `entry` is untouched when the name is unknown.
bool AppCatalog::Get(std::string_view name, AppCatalogE& entry) const {
  auto it = Apps.find(norm(name));
  if (it == Apps.end()) return false;
  entry = it->second;
  return true;
}

bool AppCatalog::Newest(std::string_view name, AppRelease& release) const {
  AppCatalogE entry;
  // The emptiness check has to come first, since front() of an empty vector is undefined.
  if (!Get(name, entry) || entry.Versions.empty()) return false;
  release = entry.Versions.front();
  return true;
}

bool AppCatalog::Release(std::string_view name, std::string_view version, AppRelease& release) const {
  AppCatalogE entry;
  if (!Get(name, entry)) return false;
  version = base::ascii::TrimSpace(version);
  // Versions are compared as whole strings, so "3.1" does not find "3.1.0"; with a version listed
  // twice the earlier entry wins.
  for (const AppRelease& r : entry.Versions)
    if (r.Version == version) {
      release = r;
      return true;
    }
  return false;
}

// With 3.1.2, 3.1.1 (security) and 3.1.0 listed, an installed 3.1.0 folds the flags of the first
// two and gets security true; an installed 3.1.1 folds only 3.1.2 and gets false. In both cases
// the release offered is 3.1.2.
bool AppCatalog::Upgrade(std::string_view name, std::string_view installed, AppRelease& release, bool& security) const {
  // Both results are reset first, so a false answer leaves an empty release and no security flag
  // from an earlier call.
  release = {};
  security = false;
  AppCatalogE entry;
  if (!Get(name, entry) || entry.Versions.empty()) return false;
  installed = base::ascii::TrimSpace(installed);
  if (!installed.empty() && entry.Versions.front().Version == installed) return false;
  bool any = false;
  for (const AppRelease& r : entry.Versions) {
    // Stops before the installed release's own flag is counted. An empty or unlisted version never
    // stops the loop, so every listed release counts.
    if (!installed.empty() && r.Version == installed) break;
    any = any || r.Security;
  }
  release = entry.Versions.front();
  security = any;
  return true;
}

// Checks the kind first and then leaves the search to Release, so an ordinary application gives
// false even when the version exists.
bool AppCatalog::VendorRelease(std::string_view name, std::string_view version, AppRelease& release) const {
  AppCatalogE entry;
  if (!Get(name, entry) || !entry.IsVendor()) return false;
  return Release(name, version, release);
}

bool AppCatalog::VendorNewest(std::string_view name, AppRelease& release) const {
  AppCatalogE entry;
  if (!Get(name, entry) || !entry.IsVendor()) return false;
  return Newest(name, release);
}

// An entry without any release is still listed; only the vendor kind is left out.
std::vector<std::string> AppCatalog::AppNames() const {
  std::vector<std::string> out;
  for (const auto& [slug, entry] : Apps)
    if (!entry.IsVendor()) out.push_back(slug);
  return out;  // std::map keeps its keys sorted by bytes
}

// The format number is part of the name, so a change of kAppCatalogFormat also changes which file
// is read and written.
std::string AppCatalogFile() {
  return paths::At("/var/lib/kelvra/apps") + "/" + base::Sprintf("catalog-%d.json", kAppCatalogFormat);
}

base::Result<AppCatalog> LoadAppCatalog() {
  const std::string path = AppCatalogFile();
  auto data = base::ReadFile(path);
  // Passed on unwrapped, because appCatalog tells a missing file from other errors by matching
  // ErrNotExist.
  if (!data) return base::Fail(data.error());
  AppCatalog c;
  // Only decoding is checked here; format and channel are compared in appSyncCatalog, before
  // anything is stored.
  auto decoded = base::UnmarshalJSON(*data, c);
  if (!decoded)
    return base::Fail(
        base::Errorf("%s is unreadable (%v); `kelvctl app mirror sync` rewrites it", path, decoded.error()));
  return c;
}

base::Error SaveAppCatalog(std::string_view data) {
  const std::string path = AppCatalogFile();
  // The directory has to exist before the write, since the temporary is made inside it.
  if (base::Error err = base::MkdirAll(base::DirOf(path), 0750)) return err;
  // A temporary of this writer's own: two syncs at once never share one.
  auto wrote = base::WriteFileAtomic(path, data, 0640);
  if (!wrote) return wrote.error();
  return {};
}

base::Result<AppCatalog> appCatalog() {
  auto c = LoadAppCatalog();
  // Only a missing file becomes the coded failure; an unreadable document keeps its plain error
  // with the path.
  if (!c && base::Is(c.error(), base::ErrNotExist()))
    return base::Fail(opreg::Fail("catalog_missing", "",
                                  "this node has no application catalogue yet — run `kelvctl app mirror sync`"));
  return c;
}

base::Result<std::string> appRepoURL() { return update::repoURL(); }

AppCatalogLocation appCatalogURL() {
  AppCatalogLocation out;
  // The default is set before node.yaml is read, so a node whose configuration cannot be loaded
  // still gets a channel.
  out.Channel = state::UpdatesConfig::kDefaultChannel;
  if (auto node = state::LoadNode()) out.Channel = node->Updates.ChannelName();
  auto repo = appRepoURL();
  if (!repo) {
    out.Err = repo.error();
    return out;
  }
  // On channel beta this gives the repository URL followed by /apps/beta/catalog-1.json.
  out.URL = *repo + base::Sprintf("/apps/%s/catalog-%d.json", out.Channel, kAppCatalogFormat);
  return out;
}

base::Result<std::string> appHTTPGet(const std::string& url, int64_t limit) {
  http::Outgoing req;
  req.url = url;
  req.timeout = std::chrono::seconds(600);
  req.ca_file = mirrorCA();
  // A longer body is cut, not refused: 1000 bytes with a limit of 300 return the first 300 as a
  // success. Callers need another check, such as the signature, to notice.
  req.max_body = static_cast<size_t>(limit);
  auto answer = http::Call(req);
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200) return base::Fail(base::Errorf("%s: %s", url, answer->status_line));
  return std::move(answer->body);
}

base::Result<std::string> appFetchVerified(const std::string& url, int64_t limit) {
  // The trust record's writers take its lock before they load it and keep it
  // until it is saved, so a working key learnt here loses no other change.
  auto lock = update::LockUpdateTrust();
  if (!lock)
    return base::Fail(opreg::Fail(
        "catalog_signature", "",
        base::Sprintf("this server's package trust cannot be read, so no catalogue is accepted: %v", lock.error())));
  auto trust = update::loadRepoTrust();
  if (!trust)
    return base::Fail(opreg::Fail(
        "catalog_signature", "",
        base::Sprintf("this server's package trust cannot be read, so no catalogue is accepted: %v", trust.error())));
  // A document longer than the limit arrives cut and then fails the signature check, so it is
  // reported as catalog_signature and not as a size error.
  auto body = appHTTPGet(url, limit);
  if (!body)
    return base::Fail(opreg::Fail(
        "catalog_unavailable", "",
        base::Sprintf("the application catalogue could not be fetched from %s: %v", url, body.error())));
  auto sig = appHTTPGet(url + ".minisig", kSignatureLimit);
  if (!sig)
    return base::Fail(opreg::Fail(
        "catalog_unsigned", "",
        base::Sprintf("there is no signature next to %s: %v — an unsigned catalogue is not read, because a "
                      "catalogue an attacker can rewrite chooses what runs on a customer's website",
                      url, sig.error())));
  auto verified = trust->verifySigned(*body, *sig, "manifest");
  // Saved before the outcome is looked at, so what the verification changed in the record is kept
  // after a refusal too. When both fail, the verification error is the one reported.
  base::Error saved = trust->trust.Save();
  if (!verified)
    return base::Fail(opreg::Fail(
        "catalog_signature", "",
        base::Sprintf("the application catalogue did not verify under any pinned key: %v; nothing was written",
                      verified.error())));
  if (saved)
    return base::Fail(
        opreg::Fail("catalog_signature", "", base::Sprintf("the trust ledger could not be written: %v", saved)));
  // Hands on the body that came out of the verification, not the downloaded string.
  return std::move(verified->body);
}

base::Result<AppSyncResult> appSyncCatalog(opreg::Ctx& ctx, bool force) {
  // A set override answers the whole call, so none of the steps below run.
  if (auto o = appSyncOverride()) return o(ctx, force);
  AppCatalogLocation where = appCatalogURL();
  if (where.Err) return base::Fail(where.Err);
  auto data = appFetchVerified(where.URL, kCatalogLimit);
  if (!data) return base::Fail(data.error());
  AppSyncResult out;
  out.URL = where.URL;
  if (auto decoded = base::UnmarshalJSON(*data, out.Catalog); !decoded)
    return base::Fail(opreg::Fail("invalid_catalog", "",
                                  base::Sprintf("the published catalogue verified but did not parse: %v",
                                                decoded.error())));
  // Checked after the signature, so the number in the message comes from a verified document.
  if (out.Catalog.Format != kAppCatalogFormat)
    return base::Fail(opreg::Fail(
        "invalid_catalog", "",
        base::Sprintf("the mirror publishes catalogue format %d and this node reads format %d — upgrade kelvctl",
                      out.Catalog.Format, kAppCatalogFormat)));
  // An empty channel in the document names none and is accepted on any node.
  if (!out.Catalog.Channel.empty() && out.Catalog.Channel != where.Channel)
    return base::Fail(opreg::Fail("invalid_catalog", "",
                                  base::Sprintf("%s publishes the %s catalogue and this node is on %s", where.URL,
                                                out.Catalog.Channel, where.Channel)));
  // The copy here only moves forward: a catalogue of the same channel
  // generated before it is an old one served again, whatever its signature.
  if (auto local = LoadAppCatalog();
      local && local->Channel == out.Catalog.Channel && out.Catalog.GeneratedAt.Before(local->GeneratedAt))
    return base::Fail(opreg::Fail(
        "invalid_catalog", "",
        base::Sprintf("the published catalogue was generated at %s, before the copy on this node (generated at %s); "
                      "an older catalogue is how a withdrawn release comes back — nothing was written",
                      out.Catalog.GeneratedAt.UTC().RFC3339(), local->GeneratedAt.UTC().RFC3339())));
  const std::string path = AppCatalogFile();
  // `force` skips only this comparison; the format, channel and age checks above apply to a forced
  // sync as well.
  if (!force) {
    auto local = base::ReadFile(path);
    // Compares the published bytes, not the decoded content, so a change of spacing alone is
    // rewritten. A local file that is missing or cannot be read falls through to the write.
    if (local && sha256Hex(*local) == sha256Hex(*data)) {
      ctx.Logf("the catalogue on disk is already the published one");
      return out;
    }
  }
  if (base::Error err = SaveAppCatalog(*data)) return base::Fail(err);
  ctx.Logf("wrote %d application(s) from the %s catalogue to %s", out.Catalog.Apps.size(), where.Channel, path);
  out.Written = true;
  return out;
}

base::Error appDownload(const std::string& url, const std::string& path, int64_t limit) {
  return appDownloadAt(url, AT_FDCWD, path, path, limit);
}

base::Error appDownloadAt(const std::string& url, int dirFd, const std::string& name, const std::string& shown,
                          int64_t limit) {
  partFile part;
  part.path = shown;
  part.dirFd = dirFd;
  part.name = name;
  bool tooLarge = false;
  http::Outgoing req;
  req.url = url;
  req.timeout = std::chrono::seconds(600);
  req.ca_file = mirrorCA();
  // Returning false ends the transfer; the reason stays in part.err, in tooLarge or in the status,
  // and is sorted out after the call.
  req.on_body = [&](const http::Answer& head, std::string_view piece) {
    if (head.status != 200) return false;
    // True for the first piece only, so the declared length is looked at once and no file is made
    // for an answer other than 200.
    if (part.fd < 0) {
      // A declared length above the limit ends the download before it starts.
      std::string declared = head.Header("content-length");
      if (!declared.empty() && std::strtoll(declared.c_str(), nullptr, 10) > limit) {
        tooLarge = true;
        return false;
      }
      if (!part.open()) return false;
    }
    // Checked before writing, so the file never passes the limit: with a limit of 10 and 8 bytes
    // written, a piece of 2 is taken and one of 3 ends the download. This also covers answers that
    // declare no length.
    if (part.written + static_cast<int64_t>(piece.size()) > limit) {
      tooLarge = true;
      return false;
    }
    return part.write(piece);
  };
  auto answer = http::Call(req);
  if (!answer)
    return opreg::Fail("release_unavailable", "", base::Sprintf("%s could not be fetched: %v", url, answer.error()));
  // An answer other than 200 made no file, so it can be reported ahead of the local errors.
  if (answer->status != 200)
    return opreg::Fail("release_unavailable", "", base::Sprintf("%s: %s", url, answer->status_line));
  if (part.err) return part.err;
  if (tooLarge)
    return opreg::Fail("release_too_large", "", base::Sprintf("%s is larger than the %s this node will download", url,
                                                              textfmt::humanBytes(limit)));
  // An empty body writes no piece: the file is made here.
  if (part.fd < 0 && !part.open()) return part.err;
  // The file is marked to be kept only after the close worked; the other way round, a failed close
  // would leave it behind.
  if (base::Error err = part.close()) return err;
  part.keep = true;
  return {};
}

namespace {

// Feeds each piece read to all the digests, so several algorithms cost one pass over the file.
// `flags` is added to the open flags, which is how a caller refuses links.
base::Result<std::vector<std::string>> digestsAt(int dirFd, const std::string& name, const std::string& path,
                                                 const std::vector<std::string_view>& algorithms, int flags) {
  using MDCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;
  std::vector<MDCtx> mds;
  for (std::string_view algo : algorithms) {
    // An unknown name fails here, before the file is opened, so there is no descriptor to close on
    // that path.
    const EVP_MD* md = EVP_get_digestbyname(std::string(algo).c_str());
    if (!md) return base::Fail(base::Errorf("unknown digest %s", algo));
    mds.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(mds.back().get(), md, nullptr);
  }
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept aside because the close that follows may change errno.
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

}  // namespace

// Opens with no extra flags, so a link at `path` is followed, unlike in appSHA256At.
base::Result<std::vector<std::string>> appFileDigests(const std::string& path,
                                                      const std::vector<std::string_view>& algorithms) {
  return digestsAt(AT_FDCWD, path, path, algorithms, 0);
}

// O_NOFOLLOW covers only the last component, which is the whole name when `name` is a plain file
// name under `dirFd`.
base::Result<std::string> appSHA256At(int dirFd, const std::string& name, const std::string& shown) {
  auto sums = digestsAt(dirFd, name, shown, {"sha256"}, O_NOFOLLOW);
  if (!sums) return base::Fail(sums.error());
  // One algorithm was asked for, so a successful result holds exactly one digest.
  return std::move(sums->front());
}

base::Result<std::string> appSHA256(const std::string& path) {
  auto sums = appFileDigests(path, {"sha256"});
  if (!sums) return base::Fail(sums.error());
  return std::move(sums->front());
}

}  // namespace kelvra::appengine
