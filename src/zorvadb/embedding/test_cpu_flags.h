// Test helper: the CPU's feature flags as the operating system reports
// them, an account independent of the cpuid checks behind each kernel
// choice.
#pragma once

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zorvadb::embedding::testutil {

// The words of /proc/cpuinfo's first "flags" line; empty where there is none.
inline std::set<std::string> cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) out.insert(w);
    break;
  }
  return out;
}

}  // namespace zorvadb::embedding::testutil
