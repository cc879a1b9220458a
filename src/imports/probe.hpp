// What the SSH sources share: their failures on "source", the lines of a
// remote command's output, and the rows their check scripts' key-and-value
// probes become.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "imports/check.hpp"
#include "imports/source.hpp"

namespace kelvra::imports {

// A failure with `code` on "source".
base::Error sourceFail(std::string code, std::string message);
// The lines of a command's output, a trailing carriage return dropped.
std::vector<std::string> splitLines(std::string_view text);

// A line's fields between tabs, empty ones kept.
std::vector<std::string> splitTabs(const std::string& line);

// A check script's output read with parseTabbed.
struct Probe {
  std::map<std::string, std::string> kv;
  static Probe of(std::string_view output);
  // The value, "" when the key is missing.
  std::string value(const std::string& key) const;
  // A count of KiB; 0 when missing, unreadable or negative.
  int64_t kilobytes(const std::string& key) const;
  // "OK" when the key's value is exactly "yes", else "FAIL".
  ImportCheck yes(std::string resource, std::string name, const std::string& key, std::string detail) const;
};

// The shell line that prints "key<TAB>yes" when `test` succeeds, else
// "key<TAB>no".
std::string probeLine(std::string_view key, std::string_view test);

// The lines that print "free<TAB>" and the KiB available on the file system
// of `dir` (a shell word), empty when df cannot tell.
std::string freeProbe(std::string_view dir);
// The lines that print "key<TAB>" and the KiB `du -sk` counts below `path`
// (a shell word), empty when it cannot.
std::string usedProbe(std::string_view key, std::string_view path);

// The lines that print "home<TAB>" and the KiB used by the home directory of
// the login in $u, empty when it has none.
std::string homeProbe();

// The "disk" row of a source that writes an archive on the old server:
// free space unknown (WARN, `unknown`), smaller than what it must hold
// (FAIL, `tooSmall` with free and used), else OK (`enough` with the same).
ImportCheck diskRow(std::string name, int64_t freeKB, int64_t usedKB, std::string_view unknown,
                    std::string_view tooSmall, std::string_view enough);

// A directory source's account: the row about its file (`resource`, the
// base name and its size; FAIL with the error when it cannot be read), and
// the fetch that opens it where it lies.
ImportCheck fileRow(std::string resource, const importSourceAccount& a);
base::Result<importFetch> fetchFile(const importSourceAccount& a);

}  // namespace kelvra::imports
