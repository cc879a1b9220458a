/*
 * Enrols a node with its certificate authority and later renews its certificate. Join and Renew
 * share one path: take the directory's lock, make a new key and request, post the request through
 * postPaced, and hand the answer to finish, which parses it and stores key, CA and certificate.
 * They differ in how they come to trust the server: Join checks the presented chain against the
 * fingerprint in the token, while Renew relies on the stored ca.crt and identifies the node with
 * its current pair. None of the three files is touched before the answer has parsed.
 */
#include "ca/join.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "ca/ca.hpp"
#include "ca/client.hpp"
#include "ca/files.hpp"

namespace kelvra::ca {

namespace {

// Used by Join for a port of 0; Renew takes its port from the address instead.
constexpr int kDefaultPort = 9443;

// Empty parts are kept, so "a..c" gives three parts and a text without a dot gives one. Join
// relies on this to count the parts of a token exactly.
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Only status 200 counts as success. Any other status becomes an error, built from the CA's JSON
// error body when it has a message and from the HTTP status text otherwise.
base::Result<JoinResponse> readJoinResponse(const HTTPSAnswer& a) {
  if (a.status == 200) {
    JoinResponse resp;
    if (auto r = base::UnmarshalJSON(a.body, resp); !r) return base::Fail(base::Errorf("CA response: %w", r.error()));
    // Both parts are demanded here, before writeJoinResult stores either of them.
    if (resp.Cert.empty() || resp.CA.empty()) return base::Fail(base::New("CA response is missing the certificate or the CA"));
    return resp;
  }
  caError e;
  if (auto r = base::UnmarshalJSON(a.body, e); !r || e.Error.Message.empty())
    return base::Fail(base::Errorf("CA answered %s", a.status_text));
  return base::Fail(base::Errorf("%s (%s)", e.Error.Message, e.Error.Code));
}

// The caller holds the directory's lock. The certificate is decoded before the first write, so an
// unreadable one leaves the stored files as they were.
base::Result<JoinResult> writeJoinResult(const std::string& dir, const JoinResponse& resp, const std::string& key_pem) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    if (auto r = MakeDirs(dir, 0750); !r) return base::Fail(r.error());
  PEMBlock blk;
  if (!DecodePEM(resp.Cert, blk)) return base::Fail(base::New("the CA returned a certificate that is not PEM"));
  auto cert = Certificate::FromDER(blk.der);
  if (!cert) return base::Fail(cert.error());
  // Name and dates come from the certificate itself, not from the request or from the date strings
  // in the CA's answer.
  JoinResult res{cert->GetNames().common_name, dir + "/node.crt", dir + "/node.key", dir + "/ca.crt",
                 base::Time::Unix(cert->NotAfter()),
                 RenewAt(base::Time::Unix(cert->NotBefore()), base::Time::Unix(cert->NotAfter())), resp.Notes};
  // node.crt last: until it is replaced the old key and certificate stay a pair.
  if (auto r = WriteFileAtomic(res.KeyPath, key_pem, 0600); !r) return base::Fail(r.error());
  if (auto r = WriteFileAtomic(res.CAPath, resp.CA, 0644); !r) return base::Fail(r.error());
  if (auto r = WriteFileAtomic(res.CertPath, resp.Cert, 0644); !r) return base::Fail(r.error());
  return res;
}

// A new key and its request body; `body` gets the JSON to send.
struct Fresh {
  PrivateKey key;
  std::string csr_pem;
};
// Each join or renewal gets its own key. It stays in memory until finish stores it, so a refused
// request leaves no key behind on disk.
base::Result<Fresh> freshRequest(const std::string& cn, const std::string& ou, const std::vector<std::string>& dns,
                                 const std::vector<std::string>& ips) {
  auto key = PrivateKey::GenerateP256();
  if (!key) return base::Fail(key.error());
  auto req = requestFor(*key, cn, ou, dns, ips);
  if (!req) return base::Fail(req.error());
  return Fresh{*key, EncodePEM("CERTIFICATE REQUEST", req->DER())};
}

// The key must be the one the request was made with, because the certificate in the answer is
// stored next to it.
base::Result<JoinResult> finish(const std::string& dir, const HTTPSAnswer& answer, const PrivateKey& key) {
  auto resp = readJoinResponse(answer);
  if (!resp) return base::Fail(resp.error());
  auto sec1 = key.SEC1();
  if (!sec1) return base::Fail(sec1.error());
  return writeJoinResult(dir, *resp, EncodePEM("EC PRIVATE KEY", *sec1));
}

// The enrolment lock of a directory (which is made when missing).
base::Result<FileLock> lockDir(const std::string& dir) {
  struct stat st;
  // The lock file lives inside the directory, so the directory has to exist first. Mode 0750
  // applies only to a directory made here.
  if (::stat(dir.c_str(), &st) != 0)
    if (auto r = MakeDirs(dir, 0750); !r) return base::Fail(r.error());
  return FileLock::Acquire(dir + "/.enrol.lock");
}

}  // namespace

base::Error pinnedClient(const std::string& pin, const std::vector<Certificate>& presented) {
  // The server's own certificate comes first and the CA last, so fewer than two means the CA is
  // absent.
  if (presented.size() < 2)
    return base::New("the CA did not send its own certificate, so its fingerprint cannot be checked");
  const Certificate& ca = presented.back();
  // The fingerprint has 64 hex digits; a 16-digit pin is compared with the first 16 of them, and a
  // longer pin must match over its whole length.
  std::string fp = CertFingerprint(ca);
  // A short pin would let anyone with a matching prefix pose as the CA.
  if (pin.size() < kPinDigits || fp.compare(0, pin.size(), pin) != 0)
    return base::Errorf("CA fingerprint %s does not match the token's %s \u2014 refusing to join",
                        fp.substr(0, std::max(pin.size(), kPinDigits)), pin);
  // A CA certificate is public, so the matching fingerprint alone does not show who is answering.
  // The server's certificate must also be signed by that CA, and directly, since no intermediates
  // are passed.
  if (auto r = VerifyChain(presented.front(), {}, {ca}, ExtKeyUsage::ServerAuth); !r) return r.error();
  return {};
}

namespace {

// What a join or renewal waits in all, at most, for a CA that paces it
// (429 with Retry-After) before it takes the refusal as the answer.
constexpr int kPacedWaitSeconds = 30;

// PostHTTPS, tried again after the wait a 429 asks for while the waits fit
// in kPacedWaitSeconds.
base::Result<HTTPSAnswer> postPaced(const HTTPSRequest& req) {
  int waited = 0;
  for (;;) {
    auto answer = PostHTTPS(req);
    // Transport errors, other statuses and a 429 with a negative retry_after go straight back to
    // the caller.
    if (!answer || answer->status != 429 || answer->retry_after < 0) return answer;
    // At least one second, so a wait of 0 cannot turn this into a busy loop.
    const int wait = std::max(answer->retry_after, 1);
    // Checked before sleeping: after 20 s of waits, a request for 10 more is honoured, but one for
    // 15 returns the 429 at once, which readJoinResponse then reports as an error.
    if (waited + wait > kPacedWaitSeconds) return answer;
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    waited += wait;
  }
}

}  // namespace

base::Result<JoinResult> Join(const std::string& ca_host, int port, const std::string& token, const std::string& dir,
                              const std::string& common_name, const std::vector<std::string>& addresses) {
  auto parts = splitDots(token);
  if (parts.size() != 3 || parts[2].empty())
    return base::Fail(base::New("token must look like <node>.<secret>.<fingerprint>"));
  const std::string pin = parts[2];
  if (pin.size() < kPinDigits)
    return base::Fail(base::Errorf(
        "the token's CA fingerprint %q is shorter than %d digits: copy the whole token", pin, kPinDigits));
  // Held in a local until the return, so key generation, exchange and file writes all happen under
  // the lock.
  auto lock = lockDir(dir);
  if (!lock) return base::Fail(lock.error());
  auto fresh = freshRequest(common_name, "node", {common_name}, addresses);
  if (!fresh) return base::Fail(fresh.error());

  HTTPSRequest req;
  req.host = ca_host;
  req.port = port == 0 ? kDefaultPort : port;
  req.path = "/join";
  req.body = base::ToJSON(JoinRequest{token, fresh->csr_pem});
  // No stored CA is consulted when joining; the token's pin decides. The lambda refers to the
  // local pin, so it must not be used after this call.
  req.verify = [&](const std::vector<Certificate>& chain) { return pinnedClient(pin, chain); };
  auto answer = postPaced(req);
  if (!answer) return base::Fail(base::Errorf("join %s: %w", ca_host, answer.error()));
  return finish(dir, *answer, fresh->key);
}

base::Result<JoinResult> Renew(const std::string& dir, const std::string& ca_address) {
  if (ca_address.empty())
    return base::Fail(base::New("this node has no CA configured (agent.ca_host in /etc/kelvra/node.yaml)"));
  std::string host;
  int port = 0;
  if (!SplitHostPort(ca_address, host, port))
    return base::Fail(base::Errorf("renew against %s: address %s: missing port in address", ca_address, ca_address));
  auto lock = lockDir(dir);
  if (!lock) return base::Fail(lock.error());
  // Read before the pair is loaded, so a node that never joined gets the message about joining.
  auto current = LoadNodeCert(dir);
  if (!current) return base::Fail(current.error());
  auto pair = loadPair(dir + "/node.crt", dir + "/node.key", "");
  if (!pair) return base::Fail(pair.error());
  Names names = current->GetNames();
  // The new request repeats the names of the current certificate. Of several units only the first
  // is carried over, and a certificate without one asks for "admin".
  auto fresh = freshRequest(names.common_name, names.units.empty() ? "admin" : names.units[0], names.dns, names.ips);
  if (!fresh) return base::Fail(fresh.error());
  auto ca_pem = ReadFile(dir + "/ca.crt");
  if (!ca_pem) return base::Fail(ca_pem.error());
  HTTPSRequest req;
  // ca.crt may hold several certificates and each becomes a root. Other block types and
  // certificates that do not parse are skipped, as long as one root remains.
  for (auto& blk : DecodeAllPEM(*ca_pem)) {
    if (blk.type != "CERTIFICATE") continue;
    if (auto c = Certificate::FromDER(blk.der)) req.roots.push_back(*c);
  }
  if (req.roots.empty()) return base::Fail(base::Errorf("%s/ca.crt contains no certificate", dir));
  req.host = host;
  req.port = port;
  req.path = "/join/renew";
  req.body = base::ToJSON(RenewRequest{fresh->csr_pem});
  // Points into the local pair, which has to outlive the request.
  req.client = &*pair;
  auto answer = postPaced(req);
  if (!answer) return base::Fail(base::Errorf("renew against %s: %w", ca_address, answer.error()));
  return finish(dir, *answer, fresh->key);
}

base::Result<Certificate> LoadNodeCert(const std::string& dir) {
  auto text = ReadFile(dir + "/node.crt");
  if (!text) return base::Fail(base::Errorf("this node has not joined a panel yet: %w", text.error()));
  PEMBlock blk;
  // Only the first PEM block is used; anything after it is ignored.
  if (!DecodePEM(*text, blk)) return base::Fail(base::Errorf("%s/node.crt is not PEM", dir));
  return Certificate::FromDER(blk.der);
}

base::Result<std::string> TrustedCAFingerprint(const std::string& dir) {
  auto text = ReadFile(dir + "/ca.crt");
  if (!text) return base::Fail(text.error());
  PEMBlock blk;
  if (!DecodePEM(*text, blk)) return base::Fail(base::Errorf("%s/ca.crt is not PEM", dir));
  // Hashes the stored DER as it is, without parsing it as a certificate; the result has the same
  // form as CertFingerprint's.
  return HexLower(SHA256(blk.der));
}

std::string CertFingerprint(const Certificate& cert) { return HexLower(SHA256(cert.DER())); }

}  // namespace kelvra::ca
