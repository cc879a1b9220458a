/*
 * Turns an authorized_keys line into a keyLine and hashes a key's wire form into its fingerprint.
 * parseKeyLine runs parseBareKey on the whole line and, when that fails, splits off an option list
 * and runs it again on the rest. parseBareKey checks the type word, decodes the base64 and hands
 * the bytes to decodeWire, which walks them with wireReader. A base::Error is null on success, so
 * one that tests true means failure.
 */
#include "ssh/keyline.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "ca/openssl.hpp"

namespace kelvra::ssh {
namespace {

// Both the line's type word and the type inside the key material are looked up here, so a type
// missing from the table is refused in either place. A new entry needs the array size raised with
// it.
constexpr std::array<std::string_view, 19> kKeyTypes = {
    "ssh-ed25519",
    "ssh-rsa",
    "ssh-dss",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "sk-ssh-ed25519@openssh.com",
    "ssh-xmss@openssh.com",
    "ssh-ed25519-cert-v01@openssh.com",
    "ssh-rsa-cert-v01@openssh.com",
    "ssh-dss-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com",
    "ssh-xmss-cert-v01@openssh.com",
    // Old name of the RSA certificate still accepted by sshd's parser.
    "ssh-rsa-cert-v00@openssh.com",
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// Reads the SSH wire form's length-prefixed strings.
class wireReader {
 public:
  // The reader only views the bytes, so the blob must outlive it and the views that String hands
  // out.
  explicit wireReader(std::string_view data) : rest_(data) {}
  bool String(std::string_view& out) {
    if (rest_.size() < 4) return false;
    uint32_t n = (uint32_t(uint8_t(rest_[0])) << 24) | (uint32_t(uint8_t(rest_[1])) << 16) |
                 (uint32_t(uint8_t(rest_[2])) << 8) | uint32_t(uint8_t(rest_[3]));
    // The 4 length bytes come off the size instead of being added to n, so a length such as
    // 0xffffffff cannot wrap round and pass.
    if (rest_.size() - 4 < n) return false;
    out = rest_.substr(4, n);
    rest_.remove_prefix(4 + size_t(n));
    return true;
  }
  bool Skip(int n) {
    std::string_view s;
    for (int i = 0; i < n; i++)
      if (!String(s)) return false;
    return true;
  }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A positive mpint's bit length; -1 when it is negative or zero.
int64_t mpintBits(std::string_view m) {
  // The top bit of the first byte is the sign, so a positive number that needs that bit carries a
  // zero byte in front, dropped below.
  if (m.empty() || (uint8_t(m[0]) & 0x80)) return -1;
  while (!m.empty() && m[0] == 0) m.remove_prefix(1);
  if (m.empty()) return -1;
  // A 2048-bit modulus arrives as 257 bytes; without the zero byte that is 255 * 8 + 8 = 2048. A
  // top byte of 0x7f adds 7 instead and gives 2047.
  int64_t bits = int64_t(m.size() - 1) * 8;
  for (uint8_t top = uint8_t(m[0]); top; top >>= 1) bits++;
  return bits;
}

// The wire form's fields for its type; the error names what is wrong.
base::Error decodeWire(std::string_view blob, keyLine& out) {
  wireReader r(blob);
  std::string_view type;
  if (!r.String(type)) return base::New("the key material is cut short");
  out.Type = std::string(type);
  if (!knownKeyType(type)) return base::New("the key material names an unknown key type");
  // Certificates and XMSS keys pass with only their type checked. This has to precede the branches
  // below, since an ECDSA certificate's type also starts with "ecdsa-sha2-".
  if (type.find("-cert-") != std::string_view::npos || type.starts_with("ssh-xmss")) return nullptr;
  bool ok = true;
  std::string_view field;
  if (type == "ssh-rsa") {
    std::string_view e, n;
    ok = r.String(e) && r.String(n);
    if (ok) {
      out.RSABits = mpintBits(n);
      if (mpintBits(e) < 0 || out.RSABits < 0) return base::New("the RSA key's numbers are not positive");
    }
  } else if (type == "ssh-dss") {
    ok = r.Skip(4);
  } else if (type.starts_with("ecdsa-sha2-")) {
    // The prefix is 11 characters long, so what is left of the type, such as "nistp256", must
    // equal the curve name in the first field.
    ok = r.String(field) && field == type.substr(11) && r.String(field);
  } else if (type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    ok = r.String(field) && field == "nistp256" && r.Skip(2);
  } else if (type == "ssh-ed25519") {
    ok = r.String(field) && field.size() == 32;
  } else if (type == "sk-ssh-ed25519@openssh.com") {
    ok = r.String(field) && field.size() == 32 && r.Skip(1);
  }
  if (!ok) return base::New("the key material is cut short or malformed");
  if (!r.Empty()) return base::New("the key material has data after the key");
  return nullptr;
}

// "<type> <base64> [comment]", leading blanks already gone.
base::Error parseBareKey(std::string_view text, keyLine& out) {
  size_t end = 0;
  while (end < text.size() && !blank(text[end])) end++;
  std::string_view word = text.substr(0, end);
  if (!knownKeyType(word)) return base::New("no key type at the start of the line");
  text.remove_prefix(end);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  end = 0;
  while (end < text.size() && !blank(text[end])) end++;
  if (end == 0) return base::New("no key material after the key type");
  auto blob = base::Base64Decode(text.substr(0, end));
  if (!blob) return base::New("the key material is not base64");
  // These fields are set before decodeWire can fail, so out may be partly filled after an error.
  out.TypeWord = std::string(word);
  out.Blob = std::move(*blob);
  if (base::Error err = decodeWire(out.Blob, out)) return err;
  out.Comment = std::string(base::ascii::TrimSpace(text.substr(end)));
  return nullptr;
}

}  // namespace

bool knownKeyType(std::string_view name) {
  for (std::string_view t : kKeyTypes)
    if (t == name) return true;
  return false;
}

base::Result<keyLine> parseKeyLine(std::string_view line) {
  line = base::ascii::TrimSpace(line);
  keyLine bare;
  base::Error err = parseBareKey(line, bare);
  if (!err) return bare;
  // The first field as options: up to the first blank outside quotes; a
  // quote preceded by a backslash does not end a quoted value.
  std::vector<std::string> options;
  bool quoted = false;
  size_t start = 0, i = 0;
  for (; i < line.size(); i++) {
    char c = line[i];
    bool end = !quoted && blank(c);
    // In no-pty,command="a, b" the first comma closes no-pty, the quoted comma and blank are
    // passed over, and the blank after the closing quote ends the last option. Empty entries
    // between commas are dropped.
    if ((c == ',' && !quoted) || end) {
      if (i > start) options.emplace_back(line.substr(start, i - start));
      start = i + 1;
    }
    if (end) break;
    if (c == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
  }
  // No blank ended the first field: the line is a single word or a quote was left open.
  if (i >= line.size()) return base::Fail(err);
  std::string_view rest = line.substr(i);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  // A fresh record, because the failed first reading may have left values in bare.
  keyLine withOptions;
  if (parseBareKey(rest, withOptions)) return base::Fail(err);
  withOptions.Options = std::move(options);
  return withOptions;
}

std::string sshFingerprint(std::string_view blob) {
  // The 32 hash bytes encode to 44 characters, the last of them "=", which leaves 43.
  std::string b64 = base::Base64(ca::SHA256(blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace kelvra::ssh
