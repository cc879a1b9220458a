// The doctor's rows about the machine itself, read afresh on each call:
// which release it runs, under which init system, with how many processors,
// how much memory and free disk, under which host name. The judging of each
// figure is its own function, so that tests hand it the figure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "advisor/check.hpp"

namespace kelvra::advisor {

// "operating system": passes on Ubuntu 26.04 only; the detail is the
// release's pretty name.
check checkOS();
// The row of an os-release text.
check osRow(std::string_view osRelease);
// "systemd": whether /run/systemd/system exists.
check checkSystemd();
// "cpu": the processors this process may run on, counted once; two or more.
check checkCPU();
check cpuRow(int64_t cores);
// "memory": at least 1.5 GB (MemTotalMB).
check checkMemory();
check memoryRow(int64_t mib);
// "disk": at least 10 GB available on / to unprivileged users.
check checkDisk();
// The row of the free space in bytes.
check diskRow(double freeBytes);
// The free space on / in bytes (available blocks times the block size), or
// the query's error.
base::Result<double> diskFree();
// "hostname": a name with a dot; a short name is replaced by the reverse
// name of firstGlobalIP when it has one.
check checkHostname();
// The reverse name of an address (the first name, one trailing dot
// removed), empty when there is none.
using ReverseLookup = std::string (*)(const std::string& address);
std::string reverseName(const std::string& address);
check hostnameRow(std::string name, ReverseLookup lookup);

// The first address of the machine's interfaces, in the order the system
// lists them, that is neither loopback nor link-local (private addresses
// count), without its prefix length; empty when none qualifies.
std::string firstGlobalIP();

// Rows 1 to 6 of the doctor, in order: operating system, systemd, cpu,
// memory, disk, hostname.
std::vector<NodeCheck> hostRows();

}  // namespace kelvra::advisor
