#include "platform/ProcessInfo.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace hopgate {

String GetModuleFileName() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
    return String();
  }
  return FromUtf8(std::string_view(buffer, static_cast<size_t>(n)));
}

std::vector<String> CommandLineParams(int argc, const char* const* argv) {
  std::vector<String> params;
  for (int i = 1; i < argc; ++i) {
    params.push_back(FromUtf8(argv[i]));
  }
  return params;
}

String ExtractFileName(const String& path) {
  const size_t slash = path.find_last_of(u'/');
  return slash == String::npos ? path : path.substr(slash + 1);
}

TSysResult<uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {0, errno};
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return {static_cast<uint64_t>(limit.rlim_cur), errno};
    }
    limit = raised;
  }
  return {static_cast<uint64_t>(limit.rlim_cur), 0};
}

bool StandardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

uint64_t PhysicalMemorySize() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return 0;
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

String GetEnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? FromUtf8(value) : String();
}

}  // namespace hopgate
