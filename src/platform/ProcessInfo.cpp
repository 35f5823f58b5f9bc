/*
 * Answers questions about the running process from Linux sources: /proc/self/exe, resource limits,
 * sysconf, the environment and the glibc allocator. The usable processor count starts from the
 * affinity mask and is then narrowed by the cgroup v2 cpu.max and v1 CFS quota files, read for the
 * process's group and each ancestor. The parsers take file texts, and CgroupProcessorLimit takes a
 * reader, so tests can feed fixed texts instead of touching the file system. Limits meet through
 * Tighter, where 0 means no limit, so a source that cannot be read never narrows the result.
 */
#include "platform/ProcessInfo.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace hopgate {

String GetModuleFileName() {
  char buffer[PATH_MAX];
  // readlink does not add a terminating NUL. A result that fills the whole buffer may be cut
  // short, so that case also returns empty.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
    return String();
  }
  return FromUtf8(std::string_view(buffer, static_cast<size_t>(n)));
}

std::vector<String> CommandLineParams(int argc, const char* const* argv) {
  std::vector<String> params;
  // Index 0 is the program name, so collecting starts at 1.
  for (int i = 1; i < argc; ++i) {
    params.push_back(FromUtf8(argv[i]));
  }
  return params;
}

String ExtractFileName(const String& path) {
  // A path without '/' comes back whole, and one ending in '/' gives an empty name: "/usr/bin/x"
  // gives "x", while "dir/" gives "".
  const size_t slash = path.find_last_of(u'/');
  return slash == String::npos ? path : path.substr(slash + 1);
}

TSysResult<uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {0, errno};
  }
  // The limit is raised only when the soft limit is below the hard one. If setrlimit fails, the
  // old soft limit is returned together with errno.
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
  // sysconf returns -1 when a value is unknown, so either value failing gives 0.
  if (pages <= 0 || pageSize <= 0) {
    return 0;
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

String GetEnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? FromUtf8(value) : String();
}

namespace {

// A decimal number of digits only, or none (also when it does not fit).
std::optional<uint64_t> Decimal(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // This rejects a digit that would overflow value * 10 + digit. A sign fails earlier as a
    // non-digit, so "-1" reads as none.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A share of CPU time in processors, rounded up: a quota of 1.5 processors
// keeps two of them partly busy.
int QuotaProcessors(uint64_t quota, uint64_t period) {
  if (quota == 0 || period == 0) {
    return 0;
  }
  // Rounds up: quota 150000 over period 100000 gives 1 + 1 = 2, while 200000 over 100000 gives
  // exactly 2. The result is clamped to INT_MAX.
  const uint64_t processors = quota / period + (quota % period != 0 ? 1 : 0);
  return processors > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(processors);
}

// The smaller of two limits, where 0 is none.
int Tighter(int a, int b) {
  // Tighter(0, 4) = 4, Tighter(2, 4) = 2 and Tighter(3, 0) = 3.
  if (a == 0) {
    return b;
  }
  return b == 0 || a < b ? a : b;
}

// The folder of a group and those of its ancestors, the group's first and the
// root last.
std::vector<std::string> GroupAndAncestors(const std::string& root, std::string path) {
  // A missing leading '/' is added and trailing ones are removed. So root "/r" with path "/a/b"
  // yields "/r/a/b", then "/r/a", then "/r"; the path "/" yields only "/r".
  if (path.empty() || path[0] != '/') {
    path.insert(0, 1, '/');
  }
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(path.size() <= 1 ? root : root + path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.size() <= 1) {
      return folders;
    }
    path.resize(slash);
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() marks a read error; reaching the end alone does not set it.
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

// The processors of the affinity mask; the mask grows until it holds every
// processor the kernel knows.
int AffinityProcessors() {
  // The mask is tried at 1024 CPUs and doubled up to 2^20 for as long as the kernel answers
  // EINVAL, which means the mask is too small. If allocation fails or another error occurs, the
  // online processor count is used instead, and 1 if that is unknown.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) {
      break;
    }
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int result = ::sched_getaffinity(0, bytes, set);
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    // errno is saved before CPU_FREE, which may change it.
    const int error = errno;
    CPU_FREE(set);
    if (result == 0) {
      return count;
    }
    if (error != EINVAL) {
      break;
    }
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 && online < INT_MAX ? static_cast<int>(online) : 1;
}

}  // namespace

int CpuMaxProcessors(std::string_view cpuMax) {
  const std::string_view text = Trimmed(cpuMax);
  // "max 100000" fails in Decimal and gives 0. "150000 100000" gives 2. A text without a blank
  // gives 0.
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    return 0;
  }
  const std::optional<uint64_t> quota = Decimal(text.substr(0, blank));
  const std::optional<uint64_t> period = Decimal(Trimmed(text.substr(blank + 1)));
  return quota && period ? QuotaProcessors(*quota, *period) : 0;
}

int CfsQuotaProcessors(std::string_view quotaUs, std::string_view periodUs) {
  // "-1" (no quota) and any other text that is not a plain number read as
  // none.
  const std::optional<uint64_t> quota = Decimal(Trimmed(quotaUs));
  const std::optional<uint64_t> period = Decimal(Trimmed(periodUs));
  return quota && period ? QuotaProcessors(*quota, *period) : 0;
}

std::string CgroupPath(std::string_view procSelfCgroup, std::string_view controller) {
  size_t start = 0;
  // Splits the text into lines. The last line may lack a '\n', and a line with fewer than two ':'
  // is skipped.
  while (start < procSelfCgroup.size()) {
    size_t end = procSelfCgroup.find('\n', start);
    if (end == std::string_view::npos) {
      end = procSelfCgroup.size();
    }
    const std::string_view line = procSelfCgroup.substr(start, end - start);
    start = end + 1;
    // "<hierarchy id>:<controllers>:<path>"; the path may hold ':' itself.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      continue;
    }
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // The v2 line is the one with hierarchy id "0" and an empty controller list.
    if (controller.empty()) {
      if (id == "0" && controllers.empty()) {
        return std::string(path);
      }
      continue;
    }
    // Each comma-separated name is compared exactly, so "cpuacct" does not match "cpu". The <=
    // lets the last name, after the final comma, be checked too.
    for (size_t at = 0; at <= controllers.size();) {
      size_t comma = controllers.find(',', at);
      if (comma == std::string_view::npos) {
        comma = controllers.size();
      }
      if (controllers.substr(at, comma - at) == controller) {
        return std::string(path);
      }
      at = comma + 1;
    }
  }
  return std::string();
}

int CgroupProcessorLimit(std::string_view procSelfCgroup, const TFileReader& read) {
  int limit = 0;
  // v2 and v1 are both consulted, and the smallest limit from any folder wins.
  const std::string v2 = CgroupPath(procSelfCgroup, "");
  if (!v2.empty()) {
    for (const std::string& folder : GroupAndAncestors("/sys/fs/cgroup", v2)) {
      if (const std::optional<std::string> cpuMax = read(folder + "/cpu.max")) {
        limit = Tighter(limit, CpuMaxProcessors(*cpuMax));
      }
    }
  }
  const std::string v1 = CgroupPath(procSelfCgroup, "cpu");
  if (!v1.empty()) {
    // The cpu controller is mounted under its own name, or beside cpuacct
    // under the joined one (usually with a link of the short name to it).
    for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      for (const std::string& folder : GroupAndAncestors(root, v1)) {
        const std::optional<std::string> quota = read(folder + "/cpu.cfs_quota_us");
        const std::optional<std::string> period = read(folder + "/cpu.cfs_period_us");
        // A folder counts only when both files can be read. A quota of "-1" gives 0, which Tighter
        // ignores.
        if (quota && period) {
          limit = Tighter(limit, CfsQuotaProcessors(*quota, *period));
        }
      }
    }
  }
  return limit;
}

bool LimitMemoryArenas(int arenas) {
  // mallopt reports success as 1.
  return mallopt(M_ARENA_MAX, arenas) == 1;
}

// The argument 0 asks for no padding to be kept at the heap top, and the result is ignored.
void ReleaseFreeMemory() {
  (void)malloc_trim(0);
}

int UsableProcessors() {
  int processors = AffinityProcessors();
  // If /proc/self/cgroup cannot be read, only the affinity mask counts. Either way the result is
  // raised to at least 1.
  if (const std::optional<std::string> groups = ReadWholeFile("/proc/self/cgroup")) {
    processors = Tighter(processors, CgroupProcessorLimit(*groups, ReadWholeFile));
  }
  return processors < 1 ? 1 : processors;
}

}  // namespace hopgate
