#include "sys/host.hpp"

#include <unistd.h>

#include <sstream>
#include <string>

#include "base/paths.hpp"
#include "base/strconv.hpp"
#include <cstdio>

namespace kelvra::sys {

base::Error RequireRoot() {
  if (::geteuid() == 0) return nullptr;
  return base::New("this command requires root");
}

int64_t MemTotalMB() {
  FILE* f = std::fopen(paths::At("/proc/meminfo").c_str(), "re");
  if (!f) return 0;
  char buf[512];
  int64_t mb = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() <= 8 || !line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line);
    std::string name, kb;
    if (fields >> name >> kb) {
      if (auto n = base::ParseInt(kb)) mb = *n / 1024;
    }
    break;
  }
  std::fclose(f);
  return mb;
}

}  // namespace kelvra::sys
