/*
 * Checks pasted public keys and their restrictions, and keeps the resulting records as YAML files.
 * ParseSSHPublicKey builds an SSHKey from one line through parseKeyLine; the caller adds the label
 * and the texts that ValidateSSHFrom and ValidateSSHCommand return, and AuthorizedKeysLine prints
 * the record back as a line. The account functions check the account name, then pass its directory
 * to the versions that take a path. Nothing is held in memory between calls, so each listing reads
 * the directory again.
 */
#include "ssh/keys.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "account/tree.hpp"
#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "ssh/keyline.hpp"
#include "state/store.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssh {
namespace {

// Narrower than knownKeyType: ECDSA, security key and certificate lines can be parsed but are not
// accepted as records.
bool acceptedType(std::string_view word) {
  return std::find(std::begin(kSSHKeyTypes), std::end(kSSHKeyTypes), word) != std::end(kSSHKeyTypes);
}

// The first character below 32 or equal to 127, or -1.
int controlChar(std::string_view text) {
  // The unsigned type matters: as signed chars, UTF-8 bytes such as 0xc3 would be negative and
  // count as below 32. A NUL byte returns 0, which is why callers test for >= 0.
  for (unsigned char c : text)
    if (c < 32 || c == 127) return c;
  return -1;
}

bool isAddress(std::string_view text, int& family) {
  // inet_pton needs a terminated string, which a view into a longer list is not. The 16 bytes of
  // buf fit an IPv6 address, the larger of the two.
  std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

bool validCIDR(std::string_view text) {
  size_t slash = text.find('/');
  int family = 0;
  if (!isAddress(text.substr(0, slash), family)) return false;
  std::string_view len = text.substr(slash + 1);
  // At most three digits keep n at 999 or less, and a leading zero is refused, so "/0" passes and
  // "/08" does not.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= (family == AF_INET ? 32 : 128);
}

std::string storeOf(std::string_view account) { return SSHKeysDir(account); }

}  // namespace

std::string SSHKey::AuthorizedKeysLine() const {
  std::vector<std::string> options;
  // From and Command are expected to have passed their Validate functions, which keep out quotes
  // and backslashes that would need escaping inside the quoted option.
  if (!From.empty()) options.push_back(base::Sprintf("from=%q", From));
  if (!Command.empty()) options.push_back(base::Sprintf("command=%q", Command));
  std::string key = Type + " " + Blob;
  if (!Comment.empty()) key += " " + Comment;
  if (options.empty()) return key;
  return textfmt::Join(options, ",") + " " + key;
}

std::string SSHKey::Restrictions() const {
  std::vector<std::string> parts;
  if (!From.empty()) parts.push_back("from " + From);
  if (!Command.empty()) parts.push_back("command " + Command);
  return parts.empty() ? "-" : textfmt::Join(parts, ", ");
}

base::Result<int64_t> sshKeyBits(std::string_view type, int64_t rsaBits) {
  if (type != "ssh-rsa") return int64_t{256};
  // decodeWire already refuses an RSA modulus that is not positive, so this catches callers that
  // pass a size from elsewhere.
  if (rsaBits <= 0) return base::Fail(base::Errorf("cannot read the size of a %s key", type));
  return rsaBits;
}

base::Result<SSHKey> ParseSSHPublicKey(std::string_view line) {
  std::string_view text = base::ascii::TrimSpace(line);
  if (text.empty()) return base::Fail(base::New("no public key given"));
  // Line ends are looked for before other control characters, because controlChar would match them
  // too and give the less helpful message. The trim above has already removed one at the end of
  // the paste.
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return base::Fail(base::Errorf("a public key is one line; got %d",
                                   static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1));
  if (int c = controlChar(text); c >= 0)
    return base::Fail(base::Errorf("the public key contains a control character (%#U)", static_cast<int32_t>(c)));
  std::vector<std::string> words = textfmt::fields(text);
  // The trimmed text is not empty, so there is at least one word.
  const std::string& first = words[0];
  if (!acceptedType(first)) {
    if (first.find_first_of("=,\"") != std::string::npos)
      return base::Fail(base::Errorf(
          "the public key must start with its type (%s); options belong in --from and --command, not in the key",
          "ssh-ed25519 or ssh-rsa"));
    return base::Fail(base::Errorf("unsupported key type %q: this node accepts %s", first, "ssh-ed25519 and ssh-rsa"));
  }
  auto parsed = parseKeyLine(text);
  if (!parsed) return base::Fail(base::Errorf("this is not a valid %s public key: %v", first, parsed.error()));
  // An accepted first word can still end up as an option: in "ssh-ed25519 ssh-ed25519 AAAA..." the
  // bare reading fails on the second word, and the second reading takes the first word as an
  // option.
  if (!parsed->Options.empty())
    return base::Fail(base::New(
        "the public key must be a single unrestricted key line; use --from and --command for restrictions"));
  // The first word is only a claim; the type inside the key material is what gets stored.
  if (parsed->Type != first)
    return base::Fail(base::Errorf("the key material is a %s key but the line claims %s", parsed->Type, first));
  SSHKey key{.Fingerprint = sshFingerprint(parsed->Blob),
             .Type = parsed->Type,
             .Blob = base::Base64(parsed->Blob),
             .Comment = std::string(base::ascii::TrimSpace(parsed->Comment))};
  auto bits = sshKeyBits(key.Type, parsed->RSABits);
  if (!bits) return base::Fail(bits.error());
  key.Bits = *bits;
  if (key.Type == "ssh-rsa" && key.Bits < kMinRSABits)
    return base::Fail(base::Errorf(
        "this RSA key is %d bits; this node requires at least %d (ssh-keygen -t ed25519 makes a better one)", key.Bits,
        kMinRSABits));
  return key;
}

std::pair<std::string, bool> SSHLineIdentity(std::string_view line) {
  auto parsed = parseKeyLine(line);
  if (!parsed) return {"", false};
  // The hash covers only the decoded key, so options and comment do not change the identity. Any
  // type the parser knows will do, and RSA size is not limited here.
  return {sshFingerprint(parsed->Blob), true};
}

base::Result<std::string> ValidateSSHFrom(std::string_view text) {
  text = base::ascii::TrimSpace(text);
  if (text.empty()) return std::string();
  if (text.find_first_of("\"\\ \t") != std::string_view::npos)
    return base::Fail(base::New("--from takes addresses or CIDR ranges separated by commas, with no spaces or quotes"));
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    std::string_view bare = entry.starts_with("!") ? entry.substr(1) : entry;
    if (bare.empty()) return base::Fail(base::Errorf("--from has an empty entry: %q", text));
    int family = 0;
    if (bare.find('/') == std::string_view::npos) {
      if (!isAddress(bare, family))
        return base::Fail(base::Errorf(
            "--from: %q is not an IP address or CIDR range (host name patterns are not accepted: they depend on "
            "reverse DNS)",
            entry));
    } else if (!validCIDR(bare)) {
      return base::Fail(base::Errorf("--from: %q is not a valid CIDR range", entry));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::string(text);
}

base::Result<std::string> ValidateSSHCommand(std::string_view text) {
  text = base::ascii::TrimSpace(text);
  if (text.empty()) return std::string();
  if (text.find_first_of("\"\\") != std::string_view::npos)
    return base::Fail(base::New(
        "--command cannot contain a quote or a backslash; put a command that needs them in a script and name the "
        "script"));
  // Tabs and line ends inside the command are refused here; a line end would split the
  // authorized_keys line in two.
  if (int c = controlChar(text); c >= 0)
    return base::Fail(base::Errorf("--command contains a control character (%#U)", static_cast<int32_t>(c)));
  return std::string(text);
}

std::string SSHKeysDir(std::string_view account) {
  return paths::Etc() + "/accounts/" + std::string(account) + "/sshkeys";
}

// Standard base64 uses neither "_" nor "-", so two different SHA-256 fingerprints cannot share a
// file name. No "/" survives, which keeps the name a single path component.
std::string sshKeyFile(std::string_view fingerprint) {
  if (fingerprint.starts_with("SHA256:")) fingerprint.remove_prefix(7);
  std::string out;
  for (char c : fingerprint) {
    if (c == '/')
      out += '_';
    else if (c == '+')
      out += '-';
    else if (c != '=')
      out += c;
  }
  return out + ".yaml";
}

base::Result<std::vector<SSHKey>> ListSSHKeysIn(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (state::IsMissing(entries.error())) return std::vector<SSHKey>{};
    return base::Fail(entries.error());
  }
  std::vector<SSHKey> keys;
  for (const base::DirEntry& e : *entries) {
    // The suffix test also passes over leftovers of a save such as ".aa.yaml.123".
    if (e.dir || !e.name.ends_with(".yaml")) continue;
    SSHKey key;
    if (auto r = state::loadYAML(dir + "/" + e.name, key); !r) return base::Fail(r.error());
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end(), [](const SSHKey& a, const SSHKey& b) {
    // The fingerprint breaks ties between equal labels, so the order does not depend on how the
    // directory was read.
    return a.Label != b.Label ? a.Label < b.Label : a.Fingerprint < b.Fingerprint;
  });
  return keys;
}

base::Result<std::vector<SSHKey>> ListSSHKeys(std::string_view account) {
  if (auto ok = state::CheckName("account", account); !ok) return base::Fail(ok.error());
  return ListSSHKeysIn(storeOf(account));
}

base::Result<void> SaveIn(const std::string& dir, const SSHKey& key) {
  SSHKey copy = key;
  // A date that is already set is kept, so saving a loaded record again does not change when it
  // was added.
  if (copy.AddedAt.empty()) copy.AddedAt = textfmt::nowRFC3339();
  return state::saveYAML(dir + "/" + sshKeyFile(copy.Fingerprint), copy);
}

base::Result<void> Save(std::string_view account, const SSHKey& key) {
  // The name becomes part of a path, so it is checked before the directory is built; "../etc" is
  // refused here.
  if (auto ok = state::CheckName("account", account); !ok) return base::Fail(ok.error());
  return SaveIn(storeOf(account), key);
}

base::Result<void> RemoveSSHKeyIn(const std::string& dir, std::string_view fingerprint) {
  const std::string path = dir + "/" + sshKeyFile(fingerprint);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
  return base::Ok();
}

base::Result<void> RemoveSSHKey(std::string_view account, std::string_view fingerprint) {
  if (auto ok = state::CheckName("account", account); !ok) return base::Fail(ok.error());
  return RemoveSSHKeyIn(storeOf(account), fingerprint);
}

base::Error RemoveSSHKeys(std::string_view account) {
  if (auto ok = state::CheckName("account", account); !ok) return ok.error();
  // The store has to go first, since rmdir removes only an empty directory. If this fails, the
  // account's directory is not touched.
  if (base::Error err = account::removeTree(SSHKeysDir(account))) return err;
  (void)::rmdir((paths::Etc() + "/accounts/" + std::string(account)).c_str());
  return nullptr;
}

}  // namespace kelvra::ssh
