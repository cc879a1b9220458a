// The file worker's extraction on arbitrary archives, as the account would
// hand them in: the first byte picks the archive's ending (zip, tar,
// tar.gz, tar.bz2), the rest is the archive. Nothing crashes, nothing lands
// outside the home (a sentinel beside it keeps its content, the home's
// parent holds nothing else, and a link in the destination that leads out
// of the home is never written through), and no file written carries a
// setuid, setgid or sticky bit.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/fileworker.hpp"

namespace {

struct Scratch {
  std::string dir, home;
  int devnull = -1;
};

const Scratch& scratch() {
  static const Scratch s = [] {
    char tmpl[] = "/tmp/files-extract-fuzz-XXXXXX";
    Scratch out;
    out.dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    out.home = out.dir + "/home";
    ::mkdir(out.home.c_str(), 0755);
    std::ofstream(out.dir + "/sentinel") << "untouched";
    out.devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return out;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  if (size < 1) return 0;
  const Scratch& s = scratch();
  static const char* const endings[] = {".zip", ".tar", ".tar.gz", ".tar.bz2"};
  const std::string name = std::string("input") + endings[data[0] % 4];
  std::ofstream(s.home + "/" + name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  fs::create_directory(s.home + "/x");
  std::error_code ec;
  fs::create_directory_symlink("../..", s.home + "/x/up", ec);
  fs::create_directory_symlink(s.dir, s.home + "/x/abs", ec);
  kelvra::files::fileWorker w;
  w.home = s.home;
  w.homeFd = kelvra::files::Fd(::open(s.home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  w.stderrFd = s.devnull;
  w.req.Mode = "extract";
  w.req.Path = name;
  w.req.To = "x";
  (void)w.extract();
  std::ifstream in(s.dir + "/sentinel");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text != "untouched") std::abort();
  for (const auto& e : fs::directory_iterator(s.dir)) {
    const std::string n = e.path().filename().string();
    if (n != "sentinel" && n != "home") std::abort();
  }
  for (const auto& e : fs::directory_iterator(s.home)) {
    const std::string n = e.path().filename().string();
    if (n != "x" && n != name) std::abort();
  }
  for (auto it = fs::recursive_directory_iterator(s.home + "/x"); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) && it->path().parent_path() != fs::path(s.home + "/x")) std::abort();  // made by a member
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 07000)) std::abort();
  }
  fs::remove_all(s.home + "/x", ec);
  fs::remove(s.home + "/" + name, ec);
  return 0;
}
