#pragma once

// Facts about the running process that the service host asks for by their
// Windows names.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysResult.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

// The full path of the running executable (/proc/self/exe); empty when it
// cannot be read.
String GetModuleFileName();

// The command-line parameters after the program name.
std::vector<String> CommandLineParams(int argc, const char* const* argv);

// The file name of a path without its folder.
String ExtractFileName(const String& path);

// Raises the process's soft limit of open descriptors to its hard limit and
// returns the soft limit now in force (unchanged when it already was the hard
// limit). A server with a thread per connection is then bounded by memory, not
// by the usual 1024 descriptors. Fails with the errno of getrlimit/setrlimit;
// the limit is then as it was. Any thread.
TSysResult<uint64_t> RaiseOpenFileLimit();

// True when the process's standard error is a terminal: a person started it
// by hand and reads what it says there.
bool StandardErrorIsTerminal();

// The machine's physical memory in bytes; 0 when it cannot be told.
uint64_t PhysicalMemorySize();

// The value of an environment variable of the process; empty when it is not
// set (or empty).
String GetEnvironmentVariable(const char* name);

// The number of processors this process can actually keep busy: those of its
// CPU affinity mask, further limited by the CPU quota of its control group
// (CgroupProcessorLimit over the files under /sys/fs/cgroup). A container or
// a unit with CPUQuota= shows every processor of the machine but lets the
// process use only part of them, and a thread per processor beyond that only
// waits for its turn. At least 1; a source that cannot be read limits
// nothing. Reads the files on every call. Any thread.
int UsableProcessors();

// Bounds the number of memory arenas the allocator makes for threads to
// `arenas`. By default it gives each thread that allocates at the same time as
// others an arena of its own, up to eight per processor, and a storm of
// connection threads leaves memory spread over them that quiet times rarely
// give back whole. Call it at the start, before any thread exists; false when
// the allocator refused.
bool LimitMemoryArenas(int arenas);
// Gives the allocator's free memory back to the system (every arena's free
// pages, not only the top of the heap): for when the process falls quiet
// after a storm. Takes time in proportion to the heap; any thread.
void ReleaseFreeMemory();

// --- The pieces of UsableProcessors, over the texts of the files ------------

// The processors a cgroup v2 cpu.max allows: "<quota> <period>" (in
// microseconds) gives quota / period rounded up; "max <period>" gives 0, no
// limit, and so does a text that reads as neither.
int CpuMaxProcessors(std::string_view cpuMax);
// The same for cgroup v1, from cpu.cfs_quota_us ("-1": no limit) and
// cpu.cfs_period_us.
int CfsQuotaProcessors(std::string_view quotaUs, std::string_view periodUs);
// The path of the process's group in the text of /proc/self/cgroup: in the
// v2 hierarchy (the line "0::/path") when `controller` is empty, otherwise in
// the v1 hierarchy whose controller list holds `controller` (the line
// "4:cpu,cpuacct:/path" for "cpu"). Empty when there is no such line.
std::string CgroupPath(std::string_view procSelfCgroup, std::string_view controller);

// The whole content of a file, or none when it cannot be read.
using TFileReader = std::function<std::optional<std::string>(const std::string& path)>;
// The processors the control groups allow, 0 for no limit: the smallest limit
// found in the group of `procSelfCgroup` and each of its ancestors up to the
// root (a parent's quota binds its children too, and inside a container the
// group path names a folder that its own view of the tree lacks), read
// through `read` from cpu.max under /sys/fs/cgroup (v2) and from the cpu
// controller's cpu.cfs_quota_us and cpu.cfs_period_us under
// /sys/fs/cgroup/cpu and /sys/fs/cgroup/cpu,cpuacct (v1).
int CgroupProcessorLimit(std::string_view procSelfCgroup, const TFileReader& read);

}  // namespace hopgate
