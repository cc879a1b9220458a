/*
 * Keeps the system trust store in step with the node's CA profile and reports how the two stand. A
 * sync either fetches the test CA's root over https and writes it as anchor and copy, or, when
 * another profile is selected, removes both files and the links to them. update-ca-certificates
 * runs after the anchor files change, so that the system bundle follows. The operations load the
 * node record, change it or the trust store if asked, and answer with a freshly built view. That
 * view joins what is on disk with what the CA serves now.
 */
#include "ssl/testca.hpp"

#include <dirent.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "acme/http.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/registry.hpp"
#include "ssl/ca.hpp"
#include "ssl/store.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssl {

namespace {

// File access goes through this mapping, while link targets are compared with the plain, unmoved
// paths.
std::string Machine(std::string_view p) { return paths::At(p); }

// OpenSSL sets EXFLAG_CA from the basic constraints extension, so a certificate without that
// extension does not count as a CA here.
bool IsCACertificate(const ca::Certificate& c) { return (X509_get_extension_flags(c.get()) & EXFLAG_CA) != 0; }

// Uses lstat so that a dangling link counts as present: the named link dangles once the anchor it
// points at has been deleted.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a file; whether it was there. A failure other than absence is err.
bool RemoveFile(const std::string& path, base::Error& err) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno != ENOENT) err = base::PathError("remove", path, errno);
  return false;
}

}  // namespace

std::string testCARootsURL(std::string_view directory) {
  std::string_view d = base::ascii::TrimSpace(directory);
  if (d.ends_with('/')) d.remove_suffix(1);
  if (d.ends_with("/dir")) d.remove_suffix(4);
  if (d.ends_with('/')) d.remove_suffix(1);
  return std::string(d) + "/roots/0";
}

base::Result<ca::Certificate> parsePEMCertificate(std::string_view data) {
  ca::PEMBlock block;
  // Looks at the first block alone; unlike parseLeaf, it refuses data in which a key precedes the
  // certificate.
  if (!ca::DecodePEM(data, block) || block.type != "CERTIFICATE") return base::Fail(base::New("not a PEM certificate"));
  return ca::Certificate::FromDER(block.der);
}

base::Result<TestCARoot> fetchTestCARoot(std::string_view directory) {
  std::string url = testCARootsURL(directory);
  // Anyone on the path of a plain-http fetch could plant a root in the trust store.
  if (!base::ascii::ToLower(url).starts_with("https://"))
    return base::Fail(base::Errorf("%s: the test CA's root is fetched only over https, and this URL is not https", url));
  auto resp = acme::Do({.Method = "GET", .URL = url, .Timeout = base::Duration(20 * base::Duration::Second),
                        .MaxBody = 1 << 20, .FollowRedirects = true});
  if (!resp) return base::Fail(base::Errorf("%s: %v", url, resp.error()));
  if (resp->Status != 200) return base::Fail(base::Errorf("%s: %s", url, resp->StatusText));
  auto cert = parsePEMCertificate(resp->Body);
  if (!cert) return base::Fail(base::Errorf("%s: %v", url, cert.error()));
  // An ordinary server certificate parses just as well, so this flag is what tells a root from a
  // leaf.
  if (!IsCACertificate(*cert))
    return base::Fail(base::Errorf("%s: the first certificate it serves is not a CA certificate", url));
  // The text comes from the parsed certificate and not from the response body, so further blocks
  // in the body never reach the anchor file.
  return TestCARoot{cert->PEM(), *cert};
}

// Compares link texts instead of following the links, because by the time removeTestCAAnchor calls
// this the anchor is already gone and the links dangle. A directory that cannot be opened counts
// as nothing removed.
bool removeTrustStoreLinks() {
  const std::string certsDir = "/etc/ssl/certs";
  const std::string dir = Machine(certsDir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  namespace fs = std::filesystem;
  const fs::path anchor(kTestCAAnchorPath), link(kTestCALinkPath);
  bool removed = false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    // readlink writes no terminating NUL, so the length has to come from n.
    fs::path target(std::string(buf, static_cast<size_t>(n)));
    // A link text "kelvra-test-acme.pem" becomes "/etc/ssl/certs/kelvra-test-acme.pem" and so
    // equals the named link. The normalizing is purely lexical, which works for targets that do
    // not exist.
    if (target.is_relative()) target = fs::path(certsDir) / target;
    target = target.lexically_normal();
    // Under a moved root (tests), absolute targets may name the moved tree.
    std::string t = target.string();
    // With the root "/tmp/r", "/tmp/r/usr/local/x" becomes "/usr/local/x". The added slash in the
    // test keeps "/tmp/r2/x" from matching.
    if (!paths::Root().empty() && t.starts_with(paths::Root() + "/")) t.erase(0, paths::Root().size());
    // Both targets are needed: hash-named links can point at the named link, which itself points
    // at the anchor.
    bool ours = fs::path(t) == anchor || fs::path(t) == link;
    if (ours && ::unlink(path.c_str()) == 0) removed = true;
  }
  ::closedir(d);
  return removed;
}

base::Error removeTestCAAnchor(opreg::Ctx& ctx) {
  base::Error err;
  bool removed = false;
  for (std::string_view p : {kTestCAAnchorPath, kTestCACopyPath}) {
    // RemoveFile stands left of the || so that it runs for the second path even when the first was
    // removed.
    removed = RemoveFile(Machine(p), err) || removed;
    if (err) return err;
  }
  bool linkThere = Exists(Machine(kTestCALinkPath));
  // A node with neither files nor link skips the directory scan, so calling this again costs
  // little. A link left without its anchor still triggers the cleanup.
  if (linkThere || removed) removed = removeTrustStoreLinks() || removed;
  // The bundle file still holds the root until the tool rebuilds it, hence the run after the files
  // and links are gone.
  if (removed && ::geteuid() == 0) {
    if (base::Error e = sys::RunQ("update-ca-certificates")) return e;
    ctx.Logf("the internal test CA's root is no longer trusted by this node");
  }
  return nullptr;
}

base::Error syncTestCAAnchor(opreg::Ctx& ctx, const state::NodeState& node) {
  // This branch comes before the root check, so removal is attempted whoever runs the process.
  if (node.ACME.Profile != "internal") return removeTestCAAnchor(ctx);
  if (::geteuid() != 0) return nullptr;
  // Fetching precedes both writes, so an unreachable CA or a refused answer leaves the installed
  // anchor as it was.
  auto root = fetchTestCARoot(internalProfile(node).DirURL);
  if (!root) return root.error();
  sys::ChangeResult anchor = sys::WriteFileIfChanged(Machine(kTestCAAnchorPath), root->PEM, 0644);
  if (anchor.err) return anchor.err;
  sys::ChangeResult copy = sys::WriteFileIfChanged(Machine(kTestCACopyPath), root->PEM, 0644);
  if (copy.err) return copy.err;
  // Only a changed anchor calls for a rebuild; the copy lies outside the directories the tool
  // reads. A second sync against the same root therefore runs no tool and logs nothing.
  if (anchor.changed) {
    if (base::Error e = sys::RunQ("update-ca-certificates")) return e;
    ctx.Logf("trusted the internal test CA's current root (%s, expires %s)", root->Cert.GetNames().common_name,
             expiryDate(root->Cert));
  }
  return nullptr;
}

SSLTestCAView testCAView(const state::NodeState& node) {
  SSLTestCAView v;
  v.TestFleet = node.TestFleet;
  v.Selected = node.ACME.Profile == "internal";
  std::string dir;
  if (v.Selected) {
    dir = internalProfile(node).DirURL;
    v.Directory = dir;
    v.RootsURL = testCARootsURL(dir);
  }
  // A missing or unreadable anchor is not an error here; Trusted simply stays false.
  if (auto data = base::ReadFile(Machine(kTestCAAnchorPath))) {
    if (auto cert = parsePEMCertificate(*data)) {
      v.Trusted = true;
      v.TrustedSubject = cert->GetNames().common_name;
      v.TrustedExpires = expiryDate(*cert);
    }
  }
  // The CA is contacted only when its profile is selected. A failed fetch becomes text in the
  // view, so showing the state still succeeds while the CA is down.
  if (v.Selected) {
    auto root = fetchTestCARoot(dir);
    if (!root) {
      v.Unreachable = textfmt::shortErr(root.error());
    } else {
      v.CASubject = root->Cert.GetNames().common_name;
      // Trusted comes first so that two empty subjects do not count as a match when no root is
      // installed.
      v.Matches = v.Trusted && v.TrustedSubject == v.CASubject;
    }
  }
  return v;
}

std::string SSLTestCAView::Text() const {
  std::string out = base::Sprintf("test fleet    %s\n", TestFleet ? "yes" : "no");
  out += base::Sprintf("profile       %s\n",
                       Selected ? "internal \u2014 this node orders from the Kelvra test CA" : "not selected");
  if (!Directory.empty()) {
    out += base::Sprintf("directory     %s\n", Directory);
    out += base::Sprintf("root          %s\n", RootsURL);
  }
  if (Trusted)
    out += base::Sprintf("trusted root  %s, expires %s\n              %s\n", TrustedSubject, TrustedExpires,
                         kTestCAAnchorPath);
  else
    out += "trusted root  none installed\n";
  // Unreachable and CASubject exclude each other; when both are empty, as with the profile not
  // selected, the line about the CA is left out.
  if (!Unreachable.empty()) {
    out += base::Sprintf("the CA        unreachable: %s\n", Unreachable);
  } else if (!CASubject.empty()) {
    if (Matches)
      out += base::Sprintf("the CA        %s \u2014 the trusted root is the one it is issuing from\n", CASubject);
    else
      out += base::Sprintf(
          "the CA        %s \u2014 NOT the root this node trusts.\n"
          "              The test CA has been restarted; `kelvctl ssl testca sync` fixes it,\n"
          "              and every certificate issued before the restart is now untrusted.\n",
          CASubject);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

struct SSLTestCAShowParams {};
KV_RECORD(SSLTestCAShowParams);
struct SSLTestCASyncParams {};
KV_RECORD(SSLTestCASyncParams);

base::Result<SSLTestCAView> sslTestCAShow(opreg::Ctx&, const SSLTestCAShowParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return testCAView(*node);
}

base::Result<SSLTestCAView> sslTestCASync(opreg::Ctx& ctx, const SSLTestCASyncParams&) {
  // syncTestCAAnchor returns success without installing anything when not root, so the refusal has
  // to happen here.
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error e = syncTestCAAnchor(ctx, *node)) return base::Fail(e);
  return testCAView(*node);
}

base::Result<SSLTestCAView> sslTestCAFleet(opreg::Ctx& ctx, const SSLTestCAFleetParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (p.State == "on") {
    node->TestFleet = true;
  } else {
    node->TestFleet = false;
    // Leaving the fleet resets the internal profile alone; another profile stays selected. Turning
    // the fleet on does not select the internal profile.
    if (node->ACME.Profile == "internal") {
      node->ACME.Profile.clear();
      ctx.Logf("this node was ordering from the internal test CA; it is back on Let's Encrypt");
    }
  }
  // Saving comes before the trust store: if it fails, the anchor is untouched. Once the record is
  // saved, a failing sync is only a warning, since the requested change has already been made.
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  if (base::Error e = syncTestCAAnchor(ctx, *node))
    ctx.Warnf("[kelvra] warning: the test CA's trust anchor was not updated: %v\n", e);
  return testCAView(*node);
}

}  // namespace

void registerTestCAOps() {
  opreg::Register<SSLTestCAShowParams, SSLTestCAView>(
      {.Name = "ssl.testca.show", .Summary = "Show the internal ACME test CA and the root this node trusts",
       .Method = "GET", .Path = "/v1/ssl/testca", .CLI = "ssl testca show", .AIHidden = true},
      sslTestCAShow);
  opreg::Register<SSLTestCASyncParams, SSLTestCAView>(
      {.Name = "ssl.testca.sync", .Summary = "Install or refresh the internal test CA's root in the trust store",
       .Method = "POST", .Path = "/v1/ssl/testca/sync", .CLI = "ssl testca sync", .Mutates = true, .AIHidden = true},
      sslTestCASync);
  opreg::Register<SSLTestCAFleetParams, SSLTestCAView>(
      {.Name = "ssl.testca.fleet", .Summary = "Mark this machine as part of the test fleet, or not", .Method = "PUT",
       .Path = "/v1/ssl/testca/fleet", .CLI = "ssl testca fleet", .Mutates = true, .AIHidden = true},
      sslTestCAFleet);
}

}  // namespace kelvra::ssl
