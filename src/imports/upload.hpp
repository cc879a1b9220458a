// Backups streamed to the node by the panel, stored sealed until an import
// reads them.
//
// Each upload lives in /var/lib/kelvra/migrations/uploads/<id>/ as `blob`
// (the sealed bytes) and `meta.json` (the record, written last: an upload
// without it is not complete). Every upload is sealed with one node-wide key,
// /etc/kelvra/secrets/migration-upload.key, made by the first staging.
//
// Blob: the magic "KELVRA-UPLOAD-1\n", an 8-byte nonce prefix, then chunks of
// a 4-byte big-endian sealed length and AES-256-GCM ciphertext with its tag.
// Every chunk but the last holds exactly 1 MiB of plain bytes; the last
// holds less (possibly none) and is always there. Chunk i's nonce is the
// prefix and i (32-bit big-endian); its additional data is "<id>/<i>/n", or
// "<id>/<i>/z" for the last, so a chunk moved, dropped, replaced or taken to
// another upload or node does not open. Nothing of a chunk reaches a reader
// before its tag checked.
//
// Staging runs in the agent's connection threads, outside the node write
// lock: each staging has its own id, directory and exclusively created blob,
// and the key is made once under a lock file, so stagings never share a
// file. Staging keeps one 1 MiB read buffer and one sealing buffer whatever
// the upload's size, and stops before the uploads' file system would keep
// less than 1 GiB free.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "foreign/stream.hpp"

namespace kelvra::imports {

struct MigrationUpload {
  std::string ID;
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
  std::string CreatedAt;
  std::string Actor;
  bool Encrypted = false;
};
KV_RECORD(MigrationUpload, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Size, R"(json:"size")"), KV_FIELD(SHA256, R"(json:"sha256")"),
          KV_FIELD(CreatedAt, R"(json:"created_at")"), KV_FIELD(Actor, R"(json:"actor,omitempty")"),
          KV_FIELD(Encrypted, R"(json:"encrypted")"));

inline constexpr size_t kUploadChunk = 1 << 20;
inline constexpr size_t kUploadTag = 16;
inline constexpr std::string_view kUploadMagic = "KELVRA-UPLOAD-1\n";
// Staging stops before the uploads' file system keeps less than this.
inline constexpr uint64_t kUploadFreeFloor = uint64_t{1} << 30;

// /etc/kelvra/secrets/migration-upload.key.
std::string migrationUploadKeyPath();
// /var/lib/kelvra/migrations/uploads.
std::string MigrationUploadsDir();
// /var/lib/kelvra/migrations/uploads/<id> (the id unchecked).
std::string MigrationUploadDir(std::string_view id);

// The 32-byte key. A missing key file is made when `create` is set (once,
// under a lock, the loser of a race reading the winner's key); otherwise it
// fails not_found.
base::Result<std::string> migrationUploadKey(bool create);

// "u-<unix seconds>-<8 hex digits>", or "upload id: %w".
base::Result<std::string> NewUploadID();
// Not empty, beginning with "u-", without "/" or "\".
base::Result<void> ValidUploadID(std::string_view id);
// The valid ids of the upload directories, newest first (descending bytes);
// nothing when there is no uploads directory.
base::Result<std::vector<std::string>> ListMigrationUploadIDs();
// The name an upload is recorded under: the last path element, letters,
// digits, "-", "." and "_" kept, every other character one "_", at most 128
// characters; "backup.tar" for nothing.
std::string uploadName(std::string_view name);

// Where the body comes from: up to n bytes, 0 at its end.
using UploadBody = std::function<base::Result<size_t>(char*, size_t)>;
// Stages one upload; on any failure its directory is gone.
base::Result<MigrationUpload> StageMigrationUpload(std::string_view name, std::string_view actor,
                                                   const UploadBody& body);
base::Result<void> writeUploadMeta(const std::string& dir, const MigrationUpload& m);
base::Result<MigrationUpload> LoadMigrationUpload(std::string_view id);
// The plain bytes of a staged upload, chunk by chunk; every failure is
// invalid_archive on "upload" naming the upload.
class uploadReader : public foreign::ByteReader {
 public:
  ~uploadReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Closes the blob; an invalid-argument error when it is not open.
  base::Error Close();
  // What closes the blob, for a stream built over this reader.
  foreign::Closer closer();

  struct State;

 private:
  friend base::Result<std::unique_ptr<uploadReader>> openMigrationUpload(std::string_view id);
  explicit uploadReader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  base::Error next();
  std::shared_ptr<State> s_;
};
base::Result<std::unique_ptr<uploadReader>> openMigrationUpload(std::string_view id);
// The upload as the backup readers take it: decompressed as its first bytes
// say, named `name` in messages; closing it closes the blob.
base::Result<std::unique_ptr<foreign::BackupStream>> OpenStagedBackup(std::string_view id, std::string_view name);
base::Result<void> RemoveMigrationUpload(std::string_view id);

}  // namespace kelvra::imports
