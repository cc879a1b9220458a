/*
 * Stages an uploaded backup as an encrypted blob on the node and later reads it back as a plain
 * byte stream. Staging pulls the body in chunks, digests and seals each under the node's key, and
 * writes meta.json last, so a directory without it is no finished upload. Reading opens the same
 * blob, verifies one chunk at a time and hands out bytes only after the chunk's tag holds. Both
 * sides must agree on the blob's layout: a 24-byte header, then per chunk a 4-byte big-endian
 * length, the ciphertext and the tag. The upload id is both the directory name and part of what
 * each tag covers, so a blob opens only under its own id.
 */
#include "imports/upload.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/codec.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "ca/openssl.hpp"
#include "foreign/staging.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

// AES-256-GCM with the staging key: one context for a whole stream, the
// nonce and additional data set per chunk.
class migrationUploadGCM {
 public:
  // Loads cipher and key but no nonce; Seal and Open set that for each chunk while the key
  // schedule stays in the context. The key must hold 32 bytes, which is not checked here:
  // readKeyFile and createKey yield no other length. Callers check ok() before the first chunk.
  migrationUploadGCM(const std::string& key, bool seal) : ctx_(EVP_CIPHER_CTX_new()) {
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    ok_ = ctx_ && (seal ? EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, k, nullptr)
                        : EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, k, nullptr)) == 1;
  }
  ~migrationUploadGCM() { EVP_CIPHER_CTX_free(ctx_); }
  // The context is freed by its one owner; a copy would free it twice.
  migrationUploadGCM(const migrationUploadGCM&) = delete;
  migrationUploadGCM& operator=(const migrationUploadGCM&) = delete;
  bool ok() const { return ok_; }

  // plain (n bytes) to out: the ciphertext and the tag; false on a fault.
  bool Seal(const unsigned char nonce[12], std::string_view ad, const unsigned char* plain, size_t n,
            unsigned char* out) {
    // Needs n + kUploadTag bytes at out, since GCM ciphertext is as long as its plaintext. No
    // nonce may come twice under one key: that would expose relations between plaintexts and allow
    // forged tags.
    int len = 0, fin = 0;
    // With cipher and key null, OpenSSL keeps both and only restarts the context with the new
    // nonce.
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return false;
    // A null output buffer marks the input as additional data: covered by the tag, but not written
    // anywhere.
    if (EVP_EncryptUpdate(ctx_, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) != 1)
      return false;
    // n is 0 for the closing chunk of an upload that is empty or a whole number of chunks long;
    // such a chunk is a tag alone.
    if (n > 0 && EVP_EncryptUpdate(ctx_, out, &len, plain, static_cast<int>(n)) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx_, out + (n > 0 ? len : 0), &fin) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kUploadTag, out + n) == 1;
  }

  // sealed (n bytes, the tag last) to out; false unless the tag holds, and
  // then nothing in out is to be used.
  bool Open(const unsigned char nonce[12], std::string_view ad, const unsigned char* sealed, size_t n,
            unsigned char* out) {
    // Without this check the subtraction below would wrap for a piece shorter than a tag.
    if (n < kUploadTag) return false;
    const size_t plain = n - kUploadTag;
    int len = 0, fin = 0;
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return false;
    if (EVP_DecryptUpdate(ctx_, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) != 1)
      return false;
    if (plain > 0 && EVP_DecryptUpdate(ctx_, out, &len, sealed, static_cast<int>(plain)) != 1) return false;
    // The expected tag has to be set before the final call, which does the comparison. The cast is
    // there because the OpenSSL call takes a non-const pointer; it only reads the tag.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kUploadTag, const_cast<unsigned char*>(sealed + plain)) != 1)
      return false;
    // Plaintext is already in out by now, unverified, so the result must be looked at before any
    // of it is used.
    return EVP_DecryptFinal_ex(ctx_, out + (plain > 0 ? len : 0), &fin) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool ok_ = false;
};

namespace {

// 16 bytes of magic, then 8 random bytes at offset 16. Writer and reader both use that offset
// literally, so a change here has to be made in both.
constexpr size_t kHeader = 24;  // magic and nonce prefix
// The longest length a chunk may declare, and the size of the reader's buffer for it.
constexpr size_t kSealedMax = kUploadChunk + kUploadTag;

base::Error invalid(std::string message) { return opreg::Fail("invalid_archive", "upload", std::move(message)); }
base::Error noUpload(std::string_view id) {
  return opreg::Fail("not_found", "upload", base::Sprintf("no staged backup %s on this node", id));
}

base::Error writeAll(int fd, const unsigned char* p, size_t n) {
  if (base::Error e = sys::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(p), n)))
    return base::Errorf("write: %v", e);
  return nullptr;
}

// Reads up to n bytes, fewer only at the end of the file.
base::Result<size_t> readFull(int fd, unsigned char* p, size_t n) {
  // A count below n therefore means end of file, not a short read, and the callers rely on that to
  // report truncation.
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::Errorf("read: %s", base::ErrnoText(errno)));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Serves the chunk length and the counter in the nonce, so the byte order is part of the blob's
// format: 258 becomes 00 00 01 02.
void putBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t getBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The additional data of a chunk, such as "u-1700000000-0a1b2c3d/3/n". Id and index make a chunk
// fail when it is moved within a blob or taken from another upload. The flag, 'z' on the last
// chunk and 'n' on the others, keeps a blob cut at a chunk border from passing as complete.
std::string aad(std::string_view id, uint32_t index, char flag) { return base::Sprintf("%s/%d/%c", id, index, flag); }


base::Result<std::string> readKeyFile(const std::string& path) {
  auto text = base::ReadFile(path);
  // Passed on unwrapped, so that migrationUploadKey can tell a missing file from the other
  // failures.
  if (!text) return base::Fail(text.error());
  auto key = base::Base64Decode(textfmt::TrimSpace(*text));
  // A damaged key file is an error of its own, not a missing one, so no new key replaces it;
  // uploads sealed under the old key could not be opened with another.
  if (!key || key->size() != 32) return base::Fail(base::Errorf("%s is not a valid key (32 bytes, base64)", path));
  return std::move(*key);
}

// Writes a new key next to the key file and links it into place, which
// fails when another key got there first. Runs under the key lock.
base::Result<std::string> createKey(const std::string& path) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail(base::New("migration upload key: the random source failed"));
  const std::string key(reinterpret_cast<const char*>(raw), sizeof raw);
  const std::string text = base::Base64(key) + "\n";
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a stale one of a crashed staging; we hold the lock
  // The key is written and synced under the temporary name first, so the real name never shows a
  // half-written key to readers, who take no lock.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  base::Error err = writeAll(fd, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (!err && ::fsync(fd) != 0) err = base::PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = base::PathError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return base::Fail(err);
  }
  // link refuses an existing target where rename would replace it, so a key already in place is
  // kept.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved because the unlink that follows may change errno.
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // The key that is already there wins, and the one generated here is dropped.
    if (linkErr == EEXIST) return readKeyFile(path);
    return base::Fail(base::PathError("link", path, linkErr));
  }
  // Makes the new directory entry durable. Best effort: a failure here does not fail the call.
  if (const int dir = ::open(base::DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return key;
}

// Removes an upload's directory unless the staging completed.
struct removeUnlessKept {
  std::string dir;
  // -1 once the descriptor has been handed off, so it is not closed a second time.
  int fd = -1;
  bool keep = false;
  ~removeUnlessKept() {
    if (fd >= 0) ::close(fd);
    if (keep) return;
    // Filesystem errors land in ec and are dropped; the staging has already failed with an error
    // of its own.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

// ---- paths, key and ids -------------------------------------------------------

std::string migrationUploadKeyPath() { return paths::Secrets() + "/migration-upload.key"; }
std::string MigrationUploadsDir() { return paths::At("/var/lib/kelvra/migrations/uploads"); }
std::string MigrationUploadDir(std::string_view id) { return MigrationUploadsDir() + "/" + std::string(id); }

// Gives the node's key, making it on first use when `create` is set. The first read takes no lock,
// so the lock is touched only while no key exists.
base::Result<std::string> migrationUploadKey(bool create) {
  const std::string path = migrationUploadKeyPath();
  auto key = readKeyFile(path);
  if (key || !base::Is(key.error(), base::ErrNotExist())) return key;
  // A reader does not create a key: nothing sealed earlier could be opened with a fresh one.
  if (!create)
    return base::Fail(
        opreg::Fail("not_found", "", base::Sprintf("no backup has been staged on this node yet (%s is missing)", path)));
  if (base::Error e = base::MkdirAll(base::DirOf(path), 0700)) return base::Fail(e);
  auto lock = base::FileLock::Acquire(path + ".lock");
  if (!lock) return base::Fail(lock.error());
  // Read again under the lock, since another process may have made the key between the first read
  // and the lock.
  key = readKeyFile(path);
  if (key || !base::Is(key.error(), base::ErrNotExist())) return key;
  return createKey(path);
}

base::Result<std::string> NewUploadID() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) return base::Fail(base::Errorf("upload id: %w", base::New("the random source failed")));
  // Unix seconds, then four random bytes in hex, such as u-1700000000-0a1b2c3d. Two uploads within
  // one second differ by the random part; StageMigrationUpload handles the rare clash.
  return base::Sprintf("u-%d-%02x%02x%02x%02x", base::Time::Now().Unix(), int(b[0]), int(b[1]), int(b[2]), int(b[3]));
}

// Checks what path building needs, not the full form NewUploadID gives: the prefix rules out "."
// and "..", and the ban on separators keeps the id a single path component.
base::Result<void> ValidUploadID(std::string_view id) {
  if (id.empty()) return base::Fail(base::New("upload id must not be empty"));
  if (!id.starts_with("u-")) return base::Fail(base::Errorf("%q is not an upload id", id));
  if (id.find_first_of("/\\") != std::string_view::npos) return base::Fail(base::Errorf("%q is not a valid upload id", id));
  return base::Ok();
}

namespace {
base::Error checkedID(std::string_view id) {
  if (auto ok = ValidUploadID(id); !ok) return opreg::Fail("invalid_parameter", "upload", ok.error().Message());
  return nullptr;
}
}  // namespace

base::Result<std::vector<std::string>> ListMigrationUploadIDs() {
  auto entries = base::ReadDir(MigrationUploadsDir());
  if (!entries) {
    // No directory yet means nothing was staged, which is an empty list and not a failure.
    if (base::Is(entries.error(), base::ErrNotExist())) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> ids;
  for (const auto& e : *entries)
    if (e.dir && ValidUploadID(e.name)) ids.push_back(e.name);
  // Descending, so the newest come first by the seconds in the id; within one second the order is
  // that of the random part. A staging still under way is listed too, though LoadMigrationUpload
  // answers not_found for it until meta.json exists.
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

// Reduces the client's file name to ASCII letters, digits, "-", "." and "_". Each other character
// becomes one "_", however many bytes it has: "my sité.tar" gives "my_sit_.tar". The result has at
// most 128 bytes, and a name with no usable last part becomes backup.tar.
std::string uploadName(std::string_view name) {
  std::string last = base::PathBase(textfmt::TrimSpace(name));
  if (last.empty() || last == "." || last == ".." || last == "/") last = "backup.tar";
  std::string out;
  size_t chars = 0;
  for (std::string_view rest = last; !rest.empty() && chars < 128; ++chars) {
    const auto d = base::utf8::DecodeRune(rest);
    const char32_t r = d.rune;
    const bool keep = d.size == 1 && ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
                                      r == '-' || r == '.' || r == '_');
    out += keep ? rest[0] : '_';
    // At least one byte is dropped each round, so the loop ends whatever size the decoder reports.
    rest.remove_prefix(std::max<size_t>(d.size, 1));
  }
  return out;
}

// ---- staging ------------------------------------------------------------------

base::Result<void> writeUploadMeta(const std::string& dir, const MigrationUpload& m) {
  return base::WriteFileAtomic(dir + "/meta.json", base::ToJSON(m, {.indent = 2}) + "\n", 0600,
                               {.sync = true, .temp_name = "meta.json.tmp"});
}

// Pulls `body` until it returns 0 and is root-only. Any failure after the directory is made, in
// the body as well as on disk, removes the whole upload through the guard.
base::Result<MigrationUpload> StageMigrationUpload(std::string_view name, std::string_view actor,
                                                   const UploadBody& body) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto key = migrationUploadKey(true);
  if (!key) return base::Fail(key.error());
  migrationUploadGCM gcm(*key, true);
  if (!gcm.ok()) return base::Fail(base::New("AES-256-GCM could not be set up"));

  const std::string uploads = MigrationUploadsDir();
  if (base::Error e = base::MkdirAll(uploads, 0700)) return base::Fail(e);
  std::string id, dir;
  for (int attempt = 0;; ++attempt) {
    auto made = NewUploadID();
    if (!made) return base::Fail(made.error());
    id = *made;
    dir = MigrationUploadDir(id);
    // mkdir is also the claim on the id: it fails with EEXIST for a directory that exists, and a
    // new id is then tried, up to ten more times.
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 10) return base::Fail(base::PathError("mkdir", dir, errno));
  }
  // Set up only after mkdir succeeded, so it cannot remove a directory that belongs to another
  // upload.
  removeUnlessKept guard{.dir = dir};

  const std::string blob = dir + "/blob";
  guard.fd = ::open(blob.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard.fd < 0) return base::Fail(base::PathError("open", blob, errno));

  unsigned char head[kHeader];
  std::memcpy(head, kUploadMagic.data(), kUploadMagic.size());
  // A fresh random prefix per upload, with the chunk index behind it, keeps nonces distinct under
  // the one key all uploads share.
  if (RAND_bytes(head + 16, 8) != 1) return base::Fail(base::New("upload nonce: the random source failed"));
  if (base::Error e = writeAll(guard.fd, head, sizeof head)) return base::Fail(e);
  unsigned char nonce[12];
  std::memcpy(nonce, head + 16, 8);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> mdOwner(md, EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) return base::Fail(base::New("SHA-256 could not be set up"));

  std::vector<unsigned char> plain(kUploadChunk);
  // Room for the length field in front of the sealed bytes, so a chunk goes out in one write.
  std::vector<unsigned char> sealed(4 + kSealedMax);
  int64_t size = 0;
  for (uint32_t index = 0;; ++index) {
    size_t filled = 0;
    bool ended = false;
    // The body may return short pieces; they are gathered until the chunk is full or the body
    // ends. The end shows only as a 0, so a body of exactly two chunks gives two full 'n' chunks
    // and an empty 'z' one, while two and a half give 'n', 'n' and a half-filled 'z'.
    while (filled < plain.size()) {
      auto got = body(reinterpret_cast<char*>(plain.data() + filled), plain.size() - filled);
      if (!got) return base::Fail(base::Errorf("reading the upload: %w", got.error()));
      if (*got == 0) {
        ended = true;
        break;
      }
      // Digested while the piece is still in the cache.
      if (EVP_DigestUpdate(md, plain.data() + filled, *got) != 1) return base::Fail(base::New("SHA-256 failed"));
      filled += *got;
    }
    size += static_cast<int64_t>(filled);

    // A full disk under /var stops the node's services: keep a floor free.
    const uint64_t need = 4 + filled + kUploadTag;
    // Asked again before each chunk, as other writers use the disk too. When the free space cannot
    // be determined, the upload goes on.
    if (auto free = foreign::freeBytes(uploads); free.known && free.bytes < need + kUploadFreeFloor)
      return base::Fail(opreg::Fail(
          "no_space", "upload",
          base::Sprintf("%s free under %s; the upload would leave less than 1.0 GiB, so it was not staged",
                        textfmt::humanBytes(static_cast<int64_t>(free.bytes)), uploads)));

    const char flag = ended ? 'z' : 'n';
    putBE32(nonce + 8, index);
    putBE32(sealed.data(), static_cast<uint32_t>(filled + kUploadTag));
    if (!gcm.Seal(nonce, aad(id, index, flag), plain.data(), filled, sealed.data() + 4))
      return base::Fail(base::New("sealing the upload failed"));
    if (base::Error e = writeAll(guard.fd, sealed.data(), need)) return base::Fail(e);
    if (ended) break;
  }
  // The blob is made durable before meta.json is written, so the metadata does not vouch for data
  // still on its way to disk.
  if (::fsync(guard.fd) != 0) return base::Fail(base::PathError("sync", blob, errno));
  // Taken from the guard before closing, because the descriptor is gone even when close reports an
  // error.
  const int fd = guard.fd;
  guard.fd = -1;
  if (::close(fd) != 0) return base::Fail(base::PathError("close", blob, errno));

  unsigned char digest[32];
  unsigned int dlen = 0;
  if (EVP_DigestFinal_ex(md, digest, &dlen) != 1) return base::Fail(base::New("SHA-256 failed"));
  // Size and SHA256 describe the plaintext as received, not the blob, which is longer by the
  // header and by a length and a tag per chunk.
  MigrationUpload m{.ID = id,
                    .Name = uploadName(name),
                    .Size = size,
                    .SHA256 = ca::HexLower(std::string_view(reinterpret_cast<const char*>(digest), dlen)),
                    .CreatedAt = textfmt::nowRFC3339(),
                    .Actor = std::string(actor),
                    .Encrypted = true};
  if (auto w = writeUploadMeta(dir, m); !w) return base::Fail(w.error());
  // From here on the guard leaves the directory in place; it has to stay after the last step that
  // can fail.
  guard.keep = true;
  return m;
}

base::Result<MigrationUpload> LoadMigrationUpload(std::string_view id) {
  if (base::Error e = checkedID(id)) return base::Fail(e);
  auto text = base::ReadFile(MigrationUploadDir(id) + "/meta.json");
  if (!text) {
    // Also the answer for an upload whose staging has not finished, since meta.json comes last.
    if (base::Is(text.error(), base::ErrNotExist())) return base::Fail(noUpload(id));
    return base::Fail(text.error());
  }
  MigrationUpload m;
  if (auto d = base::UnmarshalJSON(*text, m); !d) return base::Fail(base::Errorf("staged backup %s: %w", id, d.error()));
  return m;
}

base::Result<void> RemoveMigrationUpload(std::string_view id) {
  if (base::Error e = checkedID(id)) return base::Fail(e);
  const std::string dir = MigrationUploadDir(id);
  struct stat st{};
  // remove_all reports no error for a path that does not exist, so a missing upload has to be
  // noticed beforehand.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail(noUpload(id));
    return base::Fail(base::PathError("lstat", dir, errno));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Fail(base::Errorf("remove %s: %s", dir, ec.message()));
  return base::Ok();
}

// ---- reading ------------------------------------------------------------------

struct uploadReader::State {
  std::string id;
  int fd = -1;
  std::unique_ptr<migrationUploadGCM> gcm;
  // The first 8 bytes come from the blob's header; next() writes the chunk index into the last 4.
  unsigned char nonce[12] = {};
  uint32_t index = 0;
  std::vector<unsigned char> sealed, plain;
  // The unread part of `plain`; equal values mean that the next chunk is needed, as at the start.
  size_t pos = 0, end = 0;
  bool final = false;
  base::Error failed;  // once a chunk failed, every later read does

  ~State() {
    if (fd >= 0) ::close(fd);
  }
  base::Error close() {
    // A second close gets an error instead of closing a descriptor number that may by then belong
    // to something else.
    if (fd < 0) return base::New("invalid argument");
    const int f = fd;
    fd = -1;
    if (::close(f) != 0) return base::Errorf("close: %s", base::ErrnoText(errno));
    return nullptr;
  }
};

uploadReader::~uploadReader() = default;

base::Error uploadReader::Close() { return s_->close(); }

foreign::Closer uploadReader::closer() {
  return [s = s_] { return s->close(); };
}

// Loads and verifies the next chunk into `plain`. Read calls it only when the buffer is used up
// and the final chunk has not been seen.
base::Error uploadReader::next() {
  State& s = *s_;
  const auto truncated = [&] { return invalid(base::Sprintf("staged backup %s is truncated after %d chunk(s)", s.id, s.index)); };
  // Bytes decrypted before a Close can still be read; the read that needs another chunk ends here.
  if (s.fd < 0) return base::New("read of a closed staged backup");
  unsigned char len[4];
  auto got = readFull(s.fd, len, 4);
  if (!got) return got.error();
  // An end of file here is truncation even at a chunk border, because a complete blob stops at a
  // 'z' chunk and this one has not come yet.
  if (*got < 4) return truncated();
  const uint32_t L = getBE32(len);
  // The length is not yet verified by any tag, so it is bounded before that many bytes are read
  // into the fixed buffer.
  if (L > kSealedMax) return invalid(base::Sprintf("staged backup %s declares an impossible chunk", s.id));
  got = readFull(s.fd, s.sealed.data(), L);
  if (!got) return got.error();
  if (*got < L) return truncated();
  putBE32(s.nonce + 8, s.index);
  // Every chunk but the last holds a whole MiB, so the likely flag is tried
  // first; both are tried either way.
  const char first = L == kSealedMax ? 'n' : 'z';
  // The flag is not stored in the blob; it is learned from which additional data makes the tag
  // hold. A failed try spoils only `plain`, so the second one starts from the same sealed bytes.
  for (char flag : {first, first == 'n' ? 'z' : 'n'}) {
    if (s.gcm->Open(s.nonce, aad(s.id, s.index, flag), s.sealed.data(), L, s.plain.data())) {
      // Advanced only for a verified chunk, so the truncation message counts the good ones: a blob
      // cut after three reports 3.
      ++s.index;
      s.pos = 0;
      s.end = L >= kUploadTag ? L - kUploadTag : 0;
      if (flag == 'z') s.final = true;
      return nullptr;
    }
  }
  return invalid(base::Sprintf("staged backup %s does not decrypt with this node's key", s.id));
}

// Gives at most the rest of the current chunk, so a short count is normal and 0 for a non-zero n
// is the end. That end is reported only after a verified 'z' chunk; a blob cut short gives an
// error instead.
base::Result<size_t> uploadReader::Read(char* buf, size_t n) {
  State& s = *s_;
  if (s.failed) return base::Fail(s.failed);
  // A loop, because the final chunk may be empty: after loading it, pos still equals end and the
  // next round returns 0.
  while (s.pos == s.end) {
    if (s.final) return 0;
    if (base::Error e = next()) {
      s.failed = e;
      return base::Fail(e);
    }
  }
  const size_t take = std::min(n, s.end - s.pos);
  std::memcpy(buf, s.plain.data() + s.pos, take);
  s.pos += take;
  return take;
}

base::Result<std::unique_ptr<uploadReader>> openMigrationUpload(std::string_view id) {
  if (base::Error e = checkedID(id)) return base::Fail(e);
  auto key = migrationUploadKey(false);
  if (!key) return base::Fail(key.error());
  // Owns the descriptor from the open on, so the early returns below close it.
  auto s = std::make_shared<uploadReader::State>();
  s->id = std::string(id);
  s->gcm = std::make_unique<migrationUploadGCM>(*key, false);
  if (!s->gcm->ok()) return base::Fail(base::New("AES-256-GCM could not be set up"));
  const std::string blob = MigrationUploadDir(id) + "/blob";
  s->fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (s->fd < 0) {
    if (errno == ENOENT) return base::Fail(noUpload(id));
    return base::Fail(base::PathError("open", blob, errno));
  }
  unsigned char head[kHeader];
  auto got = readFull(s->fd, head, sizeof head);
  if (!got) return base::Fail(got.error());
  // A blob shorter than its header, as a staging cut off early can leave behind.
  if (*got < kHeader)
    return base::Fail(invalid(base::Sprintf("staged backup %s is truncated: %s", id, *got == 0 ? "EOF" : "unexpected EOF")));
  if (std::memcmp(head, kUploadMagic.data(), kUploadMagic.size()) != 0)
    return base::Fail(invalid(base::Sprintf("staged backup %s is not in this node's staging format", id)));
  std::memcpy(s->nonce, head + 16, 8);
  // Sized once for the largest chunk and reused for each one, so memory use does not grow with the
  // upload.
  s->sealed.resize(kSealedMax);
  s->plain.resize(kUploadChunk);
  return std::unique_ptr<uploadReader>(new uploadReader(std::move(s)));
}

// Opens a staged upload as a backup stream, with decryption underneath. `name` goes to
// openBackupReader as the caller gave it; it is not looked up in meta.json.
base::Result<std::unique_ptr<foreign::BackupStream>> OpenStagedBackup(std::string_view id, std::string_view name) {
  auto r = openMigrationUpload(id);
  if (!r) return base::Fail(r.error());
  // Taken before the reader is moved away; it shares the state and so can close the blob from
  // outside the reader.
  foreign::Closer close = (*r)->closer();
  auto stream = foreign::openBackupReader(std::move(*r), name, {close});
  if (!stream) {
    (void)close();
    return base::Fail(stream.error());
  }
  return stream;
}

}  // namespace kelvra::imports
