// Account archives on arbitrary input: the manifest reader and the
// extraction never crash, and nothing lands outside the extraction
// directory (a sentinel beside it keeps its content, and the directory's
// parent holds nothing else).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/extract.hpp"

namespace {

const std::string& scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/archive-fuzz-XXXXXX";
    std::string d = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    std::ofstream(d + "/sentinel") << "untouched";
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const std::string& dir = scratch();
  const std::string tar = dir + "/input.tar";
  std::ofstream(tar, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  (void)kelvra::archive::readArchiveMeta(tar);
  (void)kelvra::archive::extractSelected(tar, dir + "/x");
  (void)kelvra::archive::extractSelected(tar, dir + "/y", [](std::string_view name) { return name.size() % 2 == 0; });
  std::ifstream in(dir + "/sentinel");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  if (s != "untouched") std::abort();
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n != "sentinel" && n != "input.tar" && n != "x" && n != "y") std::abort();
  }
  std::error_code ec;
  fs::remove_all(dir + "/x", ec);
  fs::remove_all(dir + "/y", ec);
  return 0;
}
