/*
 * Finds a downloaded package in apt's cache and checks it against its signed manifest entry,
 * optionally copying it in the same pass. cachedArtifact yields a path, and verifyArtifactFile or
 * copyVerifiedArtifact then checks the content. Both go through checkFile, which opens the source,
 * and checkStream, which compares size and SHA-512; an output descriptor of -1 means check without
 * copying.
 */
#include "update/artifact.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/fd.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::update {

// For package "foo", version "1:2.3-1" and an empty architecture the result is
// "foo_1%3a2.3-1_amd64.deb".
std::string cacheFilename(std::string_view package, std::string_view version, std::string_view architecture) {
  std::string v;
  for (char c : version) {
    if (c == ':')
      v += "%3a";
    else
      v += c;
  }
  return base::Sprintf("%s_%s_%s.deb", package, v, architecture.empty() ? std::string_view("amd64") : architecture);
}

std::string aptArchivesDir() { return paths::At("/var/cache/apt/archives"); }

base::Result<std::string> cachedArtifact(const plannedDownload& planned, const manifestArtifact& artifact) {
  const std::string dir = aptArchivesDir();
  for (const std::string* name : {&planned.Filename, &artifact.Name}) {
    // A published name is outside text: only a plain file name is looked up.
    if (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") continue;
    const std::string path = dir + "/" + *name;
    struct stat st{};
    // Existence is the only test here; size and digest are left to the verifying functions. Any
    // stat failure just moves on to the next name, and the final error lists both.
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return base::Fail(base::Errorf("apt downloaded no file for %s %s (looked for %s and %s in %s)", planned.Package,
                                 planned.Version, planned.Filename, artifact.Name, dir));
}

namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

using base::Fd;

}  // namespace

namespace {

// Hashes the signed length of the open file, writing each chunk to `out`
// when it is open, and compares size and digest with the artifact.
base::Result<void> checkStream(int fd, const std::string& path, const manifestArtifact& artifact, int out,
                               const std::string& outPath) {
  const std::string name = baseName(path);
  struct stat st{};
  // Asks the open descriptor, not the path, so the size and the bytes read below belong to the
  // same file even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::Fail(base::Errorf("%s: %w", name, base::PathError("stat", path, errno)));
  // Checked before hashing, so a file of the wrong size fails without being read.
  if (static_cast<int64_t>(st.st_size) != artifact.Length)
    return base::Fail(base::Errorf("%s is %d bytes, the signed manifest says %d", name,
                                   static_cast<int64_t>(st.st_size), artifact.Length));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1)
    return base::Fail(base::New("SHA-512 is not available"));
  constexpr size_t kChunk = 1 << 20;
  std::vector<unsigned char> buf(kChunk);
  int64_t total = 0;
  // Reads no further than the signed length, even if the file grows after the size check. With
  // full reads, a length of 2,500,000 takes chunks of 1,048,576, 1,048,576 and 402,848 bytes.
  while (total < artifact.Length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, artifact.Length - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    // End of file before the signed length means the file shrank after fstat; the check after the
    // loop reports it.
    if (n == 0) break;
    // The hash and the copy take the same buffer, so the digest describes the bytes handed to
    // write, not those of a second read.
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    // write may accept only part of the chunk, so the rest is retried from done. With out at -1
    // the loop body never runs.
    for (ssize_t done = 0; out >= 0 && done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", outPath, errno));
      }
      done += w;
    }
    total += n;
  }
  // Kept apart from the digest comparison so that a short file is reported as short, not as
  // altered.
  if (total < artifact.Length)
    return base::Fail(base::Errorf("%s ended after %d of %d signed bytes", name, total, artifact.Length));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  got.reserve(len * 2);
  // SHA-512 gives 64 bytes, so 128 digits; the high half of each byte comes first, 0xA7 giving
  // "a7".
  for (unsigned i = 0; i < len; i++) {
    got += kHex[digest[i] >> 4];
    got += kHex[digest[i] & 15];
  }
  // got is already lower case, so only the signed digest needs folding.
  if (base::ascii::ToLower(artifact.SHA512) == got) return {};
  return base::Fail(base::Errorf(
      "%s does not match its signed SHA-512 (signed %s\xE2\x80\xA6, downloaded %s\xE2\x80\xA6) \xE2\x80\x94 the file "
      "apt fetched is not the file we published",
      name, artifact.SHA512.substr(0, 16), got.substr(0, 16)));
}

base::Result<void> checkFile(const std::string& path, const manifestArtifact& artifact, int out,
                             const std::string& outPath) {
  // Fd owns the source descriptor for the length of this call; out stays the caller's to close.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.get() < 0) return base::Fail(base::Errorf("%s: %w", baseName(path), base::PathError("open", path, errno)));
  return checkStream(f.get(), path, artifact, out, outPath);
}

}  // namespace

base::Result<void> verifyArtifactFile(const std::string& path, const manifestArtifact& artifact) {
  return checkFile(path, artifact, -1, "");
}

base::Result<void> copyVerifiedArtifact(const std::string& path, const std::string& to,
                                        const manifestArtifact& artifact) {
  // O_EXCL refuses an existing path, symbolic links included, so past this point the file is one
  // this call created. That is why the failed open returns without unlinking, and why the unlink
  // below cannot remove somebody else's file.
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600)};
  if (out.get() < 0) return base::Fail(base::PathError("open", to, errno));
  // Bytes reach the new file before the digest is known, so the copy must not be used until this
  // function has returned success.
  auto copied = checkFile(path, artifact, out.get(), to);
  if (!copied) ::unlink(to.c_str());
  return copied;
}

// The pointer refers into artifacts and lasts only while that vector is unchanged. An exact match
// wins wherever it stands: for "amd64", a list of "all" then "amd64" gives the second entry.
const manifestArtifact* artifactFor(const std::vector<manifestArtifact>& artifacts, std::string_view arch) {
  const manifestArtifact* any = nullptr;
  for (const manifestArtifact& a : artifacts) {
    const std::string_view built = a.Architecture.empty() ? std::string_view("amd64") : a.Architecture;
    if (built == arch) return &a;
    if (built == "all" && !any) any = &a;
  }
  return any;
}

}  // namespace kelvra::update
