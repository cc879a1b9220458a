// Managed .htaccess blocks: the node's own rules in a site's .htaccess
// files, each fenced by "# BEGIN Kelvra <name>" and "# END Kelvra <name>"
// lines, so they can be found, replaced and taken out without touching any
// other line (WordPress and its plugins write blocks of their own there).
//
// The three block functions are plain text. wpHTAccess reads and rewrites
// one directory's .htaccess as the account: the directory is reached from
// the account's home through descriptors (a link on the way is followed
// only while it stays below the home), the file is opened without following
// a link, and a rewrite goes to ".htaccess.kelvra-tmp" created O_EXCL and
// O_NOFOLLOW, given to the account through its descriptor and renamed over
// ".htaccess". No lock is taken: two writers of one file at once both read
// the same text and the later rename wins.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"

namespace kelvra::wp {

// Whether the text holds the named block: its first begin marker and the
// first end marker after it.
bool wpBlockPresent(std::string_view content, std::string_view name);
// The text with the named block holding the body (its trailing newlines
// dropped): replaced in place with one blank line on either side, or put
// at the top of the file when the text holds no complete block.
std::string wpBlockSet(std::string_view content, std::string_view name, std::string_view body);
// The text without the named block, the lines around it made adjacent;
// unchanged without a complete block.
std::string wpBlockRemove(std::string_view content, std::string_view name);

// A descriptor closed when it goes out of scope.
class wpFd {
 public:
  explicit wpFd(int fd) : fd_(fd) {}
  ~wpFd();
  wpFd(const wpFd&) = delete;
  wpFd& operator=(const wpFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The directory dir below home, opened the way wpHTAccess reaches it; with
// `leafNoLink` the last component must be a directory itself, not a link
// (ELOOP, "is a symbolic link; ..."). The descriptor is the caller's.
base::Result<int> wpOpenDirBelow(const std::string& home, const std::string& dir, bool leafNoLink);

// Replaces `name` in the directory descriptor (the directory `dirPath`) by
// the content: whatever stands at "<name>.kelvra-tmp" is removed (a link
// itself), the temporary is created O_EXCL|O_NOFOLLOW with the mode, given
// to uid:gid through its descriptor ("chown <temporary>: <reason>") and
// renamed over the name. A failure leaves the old file and no temporary.
base::Error wpReplaceAt(int dirfd, const std::string& dirPath, const std::string& name, std::string_view content,
                        mode_t mode, int uid, int gid);

// The .htaccess of one directory of a site; a plain value, owning nothing.
struct wpHTAccess {
  std::string dir;   // holds the .htaccess file
  std::string home;  // the owning account's home; nothing is created above it
  int uid = -1, gid = -1;

  // The file's text; a missing file or directory is empty text. A link at
  // ".htaccess" is an error.
  base::Result<std::string> read() const;
  // Whether the file holds the block; a read error counts as absent.
  bool has(std::string_view name) const;
  // Makes sure the directory exists and writes the block into the file;
  // true when the file was replaced.
  base::Result<bool> set(std::string_view name, std::string_view body) const;
  // Takes the block out; the file is deleted when only white space would
  // remain. True when the file was replaced or deleted.
  base::Result<bool> remove(std::string_view name) const;
  // Replaces old by new atomically (nothing happens when they are equal):
  // always mode 0644 and owned by the account afterwards.
  base::Result<bool> write(std::string_view oldText, std::string_view newText) const;
  // Makes sure dir is a directory: an existing one (not a link) is left
  // alone, a missing one is created below home (0755, the account's);
  // anything else is "%s is not a directory".
  base::Error ensureDir() const;
};

}  // namespace kelvra::wp
