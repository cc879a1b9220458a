/*
 * Reads the key files of a restic repository and seals the master key inside them again, under the
 * same or another password and with chosen scrypt parameters. Opening runs from the JSON file
 * through scrypt to a MAC check and then decryption; sealing runs the same steps towards a new
 * file, named by the hash of its text. Both directions share one key derivation, one cipher pass
 * and one MAC. Failures come back as error values, and a password that doesn't match is kept apart
 * from a broken file.
 */
#include "testsupport/restic_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <optional>

#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"

namespace kelvra::testing {

namespace {

using json = nlohmann::ordered_json;

// A sealed blob is the IV, then the ciphertext, then the MAC, so 32 bytes of it are overhead.
constexpr size_t kIV = 16, kMAC = 16, kSalt = 64;

struct Keys {
  unsigned char encrypt[32], macK[16], macR[16];
};

// N & (N - 1) is zero only for a power of two: 32768 & 32767 is 0, while 1000 & 999 is 992 and is
// refused. The checks come first, so the memory sum below works on small positive numbers.
base::Result<Keys> derive(const std::string& password, const std::string& salt, const ResticKDF& kdf) {
  // restic's limits on the parameters (N a power of two above 1, r and p at
  // least 1), and a bound on the memory scrypt may take here.
  if (kdf.N < 2 || (kdf.N & (kdf.N - 1)) != 0 || kdf.N > (1 << 20) || kdf.r < 1 || kdf.r > 32 || kdf.p < 1 ||
      kdf.p > 16)
    return base::Fail(base::Errorf("scrypt parameters N=%d r=%d p=%d out of range", kdf.N, kdf.r, kdf.p));
  unsigned char out[64];
  // OpenSSL refuses to run when scrypt needs more than this limit, so it is computed from the
  // parameters with 1 MiB to spare. N=32768, r=8, p=1 gives 128 * 8 * 32771 + 1048576 = 34606080
  // bytes.
  const uint64_t maxmem = 128ull * kdf.r * (kdf.N + kdf.p + 2) + (1u << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), kdf.N, kdf.r, kdf.p, maxmem, out, sizeof out) != 1)
    return base::Fail(base::New("scrypt failed"));
  Keys k;
  // The order of the split is part of the format: bytes 0-31 encrypt, 32-47 are the MAC's AES key,
  // 48-63 its r. Another order would open no existing key file.
  std::copy(out, out + 32, k.encrypt);
  std::copy(out + 32, out + 48, k.macK);
  std::copy(out + 48, out + 64, k.macR);
  OPENSSL_cleanse(out, sizeof out);
  return k;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One pass of an unpadded cipher over `in`.
base::Result<std::string> cipher(const EVP_CIPHER* c, const unsigned char* key, const unsigned char* iv,
                                 std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // One spare block, as the cipher interface may ask for room beyond the input; the resize below
  // cuts the string to what was written.
  std::string out(in.size() + 16, '\0');
  int n = 0, tail = 0;
  // This encrypts even when the caller wants plaintext back: CTR only XORs a keystream over the
  // data, so the same pass undoes itself. With padding off, ECB input must be whole 16-byte blocks
  // or the final call fails; CTR takes any length.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), c, nullptr, key, iv) != 1 || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    return base::Fail(base::New("cipher failed"));
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Poly1305-AES: Poly1305 keyed with r and AES-128_k(nonce).
base::Result<std::string> mac(const Keys& k, std::string_view nonce, std::string_view msg) {
  // The nonce must be exactly one 16-byte block, since its encryption fills the second half of the
  // 32-byte Poly1305 key. Both callers pass the IV.
  auto pad = cipher(EVP_aes_128_ecb(), k.macK, nullptr, nonce);
  if (!pad) return base::Fail(pad.error());
  unsigned char key[32];
  std::copy(k.macR, k.macR + 16, key);
  std::copy(pad->begin(), pad->end(), key + 16);
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> m(EVP_MAC_fetch(nullptr, "POLY1305", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(m ? EVP_MAC_CTX_new(m.get()) : nullptr,
                                                                EVP_MAC_CTX_free);
  std::string tag(kMAC, '\0');
  size_t len = 0;
  // The outcome is kept in a variable so that the one-time key is wiped on failure as well.
  const bool ok = ctx && EVP_MAC_init(ctx.get(), key, sizeof key, nullptr) == 1 &&
                  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1 &&
                  EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(tag.data()), &len, tag.size()) == 1 &&
                  len == kMAC;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return base::Fail(base::New("poly1305 failed"));
  return tag;
}

// Lowercase digits, high half of each byte first: 0xAF becomes "af". isKeyName accepts only this
// form.
std::string sha256Hex(std::string_view data) {
  unsigned char sum[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += {digits[sum[i] >> 4], digits[sum[i] & 15]};
  return hex;
}

// An empty string means the generator failed; callers must check for it before using the result.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

base::Error syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved first, as close may overwrite errno.
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return base::Errorf("sync %s: %s", dir, std::strerror(e));
  }
  ::close(fd);
  return {};
}

// `text` into a new file at `path` with the mode and owner of `like`
// (restic may run as the user a server writes the repository as), synced.
base::Error writeLike(const std::string& path, std::string_view text, const struct stat& like) {
  ::unlink(path.c_str());
  // O_EXCL means the file is always a new one; the unlink above clears a leftover of an earlier
  // run that would otherwise make this fail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, like.st_mode & 07777);
  if (fd < 0) return base::Errorf("create %s: %s", path, std::strerror(errno));
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A short write goes on from where it stopped, and an interrupted one is tried again; a write
    // of zero bytes counts as failure, so the loop can't spin.
    ok = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) done += static_cast<size_t>(n);
  }
  // A refused chown is accepted when the wanted owner and group are already the process's own.
  ok = ok && (::fchown(fd, like.st_uid, like.st_gid) == 0 || (like.st_uid == ::geteuid() && like.st_gid == ::getegid()));
  ok = ok && ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!ok) return base::Errorf("write %s: %s", path, std::strerror(e));
  return {};
}

bool isKeyName(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

base::Result<json> readKey(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  // Without exceptions, bad JSON yields a discarded value. The object check must come before the
  // lookups by name, which insert null for a missing field, and null then fails its type check.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("kdf", "") != "scrypt" || !j["N"].is_number_integer() ||
      !j["r"].is_number_integer() || !j["p"].is_number_integer() || !j["salt"].is_string() || !j["data"].is_string())
    return base::Fail(base::Errorf("%s: not a restic scrypt key file", path));
  return j;
}

// Takes only JSON that readKey accepted: on a const object, looking up a missing field is
// undefined.
ResticKDF kdfOf(const json& j) { return {.N = j["N"].get<int>(), .r = j["r"].get<int>(), .p = j["p"].get<int>()}; }

// The master key's JSON from a key file; nothing when the password does
// not open it (the MAC does not match).
base::Result<std::optional<std::string>> openKey(const json& j, const std::string& password, const std::string& path) {
  auto salt = base::Base64Decode(j["salt"].get<std::string>());
  auto data = base::Base64Decode(j["data"].get<std::string>());
  if (!salt || !data || salt->size() != kSalt || data->size() <= kIV + kMAC)
    return base::Fail(base::Errorf("%s: salt or data of the wrong size", path));
  auto keys = derive(password, *salt, kdfOf(j));
  if (!keys) return base::Fail(keys.error());
  // For 100 bytes of data, the IV is bytes 0-15, the body 16-83 and the tag 84-99. These views
  // point into `data`, which must outlive them.
  const std::string_view all = *data, iv = all.substr(0, kIV), body = all.substr(kIV, all.size() - kIV - kMAC),
                         tag = all.substr(all.size() - kMAC);
  auto want = mac(*keys, iv, body);
  if (!want) return base::Fail(want.error());
  // Checked before anything is decrypted, and in constant time. A damaged body or IV ends here
  // too, looking the same as a wrong password.
  if (CRYPTO_memcmp(want->data(), tag.data(), kMAC) != 0) return std::nullopt;
  auto plain = cipher(EVP_aes_256_ctr(), keys->encrypt, reinterpret_cast<const unsigned char*>(iv.data()), body);
  if (!plain) return base::Fail(plain.error());
  return std::move(*plain);
}

base::Result<std::string> sealKey(const std::string& password, const std::string& plain, const ResticKDF& to,
                                  std::string& salt) {
  // A fresh salt and IV for each seal, so the same password never repeats a key and nonce pair.
  // The caller has to store the salt beside the returned blob.
  salt = randomBytes(kSalt);
  const std::string iv = randomBytes(kIV);
  if (salt.empty() || iv.empty()) return base::Fail(base::New("no random bytes"));
  auto keys = derive(password, salt, to);
  if (!keys) return base::Fail(keys.error());
  auto body = cipher(EVP_aes_256_ctr(), keys->encrypt, reinterpret_cast<const unsigned char*>(iv.data()), plain);
  if (!body) return base::Fail(body.error());
  // The tag covers the ciphertext, not the plaintext, matching the order in which openKey checks
  // it.
  auto tag = mac(*keys, iv, *body);
  if (!tag) return base::Fail(tag.error());
  return iv + *body + *tag;
}

}  // namespace

// Needs no password, since the parameters are stored in the clear. Other names and directories are
// skipped, but one malformed key file fails the whole listing.
base::Result<std::vector<ResticKeyFile>> ResticKeys(const std::string& repo) {
  auto entries = base::ReadDir(repo + "/keys");
  if (!entries) return base::Fail(entries.error());
  std::vector<ResticKeyFile> out;
  for (const base::DirEntry& e : *entries) {
    if (e.dir || !isKeyName(e.name)) continue;
    auto j = readKey(repo + "/keys/" + e.name);
    if (!j) return base::Fail(j.error());
    out.push_back({.name = e.name, .kdf = kdfOf(*j)});
  }
  return out;
}

namespace {

// Each key file `password` opens sealed again for `sealed` with `to`'s
// parameters; the old file removed unless `keepOld`.
base::Error resealKeys(const std::string& repo, const std::string& password, const std::string& sealed,
                       bool keepOld, ResticKDF to) {
  const std::string dir = repo + "/keys";
  auto entries = base::ReadDir(dir);
  if (!entries) return entries.error();
  // Every key is opened before any is written, so a wrong password changes
  // nothing.
  struct Opened {
    std::string name;
    json key;
    std::string plain;
  };
  std::vector<Opened> opened;
  int keys = 0;
  for (const base::DirEntry& e : *entries) {
    if (e.dir || !isKeyName(e.name)) continue;
    const std::string path = dir + "/" + e.name;
    auto j = readKey(path);
    if (!j) return j.error();
    auto plain = openKey(*j, password, path);
    if (!plain) return plain.error();
    ++keys;
    // Key files of other passwords are counted but left untouched: with three files of which one
    // opens, only that one is sealed again.
    if (*plain) opened.push_back({e.name, std::move(*j), std::move(**plain)});
  }
  if (keys == 0) return base::Errorf("%s holds no key files", dir);
  if (opened.empty()) return base::Errorf("the password opens none of the %d key files in %s", keys, dir);
  for (Opened& o : opened) {
    std::string salt;
    auto data = sealKey(sealed, o.plain, to, salt);
    // Wiped before the error check, so a failed seal clears it too.
    OPENSSL_cleanse(o.plain.data(), o.plain.size());
    if (!data) return data.error();
    // Only these five fields change; the others stay, in their order, because the JSON type is the
    // ordered one.
    o.key["N"] = to.N;
    o.key["r"] = to.r;
    o.key["p"] = to.p;
    o.key["salt"] = base::Base64(salt);
    o.key["data"] = base::Base64(*data);
    const std::string text = o.key.dump();
    const std::string old = dir + "/" + o.name;
    // The temporary name is no key id, so restic passes over it; the new
    // key is in place before the old one goes.
    struct stat st{};
    if (::stat(old.c_str(), &st) != 0) return base::Errorf("stat %s: %s", old, std::strerror(errno));
    // The name is the hash of the file's full text, so it is computed after the last field is set.
    // The fresh salt makes it differ from the old name, which the unlink below relies on.
    const std::string temp = dir + "/.rekey.tmp", made = dir + "/" + sha256Hex(text);
    if (base::Error err = writeLike(temp, text, st)) return err;
    if (::rename(temp.c_str(), made.c_str()) != 0) return base::Errorf("rename %s: %s", temp, std::strerror(errno));
    // The rename must be on disk before the old key is removed, or a crash could leave neither.
    if (base::Error err = syncDir(dir)) return err;
    if (keepOld) continue;
    if (::unlink(old.c_str()) != 0) return base::Errorf("remove %s: %s", old, std::strerror(errno));
    if (base::Error err = syncDir(dir)) return err;
  }
  return {};
}

}  // namespace

// The password stays the same; only the scrypt cost, salt and IV change.
base::Error RekeyResticRepository(const std::string& repo, const std::string& password, ResticKDF to) {
  return resealKeys(repo, password, password, false, to);
}

// Old files stay, so both passwords open the repository afterwards. One file is added for each
// that `password` opens.
base::Error AddResticKey(const std::string& repo, const std::string& password, const std::string& added,
                         ResticKDF to) {
  return resealKeys(repo, password, added, true, to);
}

}  // namespace kelvra::testing
