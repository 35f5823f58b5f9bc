/*
 * Checks RaiseOpenFileLimit and the helpers that work out how many processors the process may use.
 * The processor helpers each do one job. One turns a cgroup v2 cpu.max, or a v1 quota and period
 * pair, into whole processors. One picks a hierarchy's group path out of text in the
 * id:controllers:path form. One walks from a group up to its root, keeping the tightest limit
 * found through an injected file reader. UsableProcessors combines all this with the affinity
 * mask. In the helpers' results, 0 stands for no limit found.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <climits>
#include <map>
#include <string>

#include "platform/ProcessInfo.hpp"

namespace hopgate {
namespace {

TEST(RaiseOpenFileLimitTest, LiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  // Lowering the soft limit to 32 needs a hard limit above it.
  if (saved.rlim_max < 64) {
    GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  }
  rlimit lowered = saved;
  // A soft limit of 32 leaves something to raise.
  lowered.rlim_cur = 32;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));

  const auto raised = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &now));
  EXPECT_TRUE(raised.Ok()) << raised.error;
  EXPECT_EQ(saved.rlim_max, now.rlim_cur);
  EXPECT_EQ(saved.rlim_max, now.rlim_max) << "the hard limit is left alone";
  // The value returned is the new soft limit.
  EXPECT_EQ(static_cast<uint64_t>(now.rlim_cur), raised.value);

  // Already at the hard limit: nothing to change, same answer.
  const auto again = RaiseOpenFileLimit();
  EXPECT_TRUE(again.Ok());
  EXPECT_EQ(raised.value, again.value);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Quota over period is rounded up: 150000/100000 is 1.5, which gives 2, and 1000/1000000 gives 1.
// Several cases give 0: "max", a missing period, a negative quota, a zero period, text that is no
// number, and a value past 64 bits. The largest 64-bit quota over a period of 1 is capped at
// INT_MAX.
TEST(UsableProcessorsTest, QuotaFilesReadAsProcessors) {
  const struct {
    const char* text;
    int processors;
  } cpuMax[] = {
      {"max 100000\n", 0},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // a processor and a half keeps two busy
      {"50000 100000\n", 1},
      {"100000 100000", 1},
      {"1000 1000000\n", 1},
      {"max\n", 0},
      {"", 0},
      {"100000\n", 0},
      {"-1 100000\n", 0},
      {"100000 0\n", 0},
      {"abc 100000\n", 0},
      {"99999999999999999999999 1\n", 0},
      {"9223372036854775807 1\n", INT_MAX},
  };
  for (const auto& c : cpuMax) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.processors, CpuMaxProcessors(c.text));
  }
  const struct {
    const char* quota;
    const char* period;
    int processors;
  } cfs[] = {
      {"-1\n", "100000\n", 0},    {"300000\n", "100000\n", 3}, {"250000\n", "100000\n", 3},
      {"20000\n", "100000\n", 1}, {"300000\n", "0\n", 0},      {"", "100000\n", 0},
  };
  for (const auto& c : cfs) {
    SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
    EXPECT_EQ(c.processors, CfsQuotaProcessors(c.quota, c.period));
  }
}

// An empty controller asks for the line whose controller list is empty. A name matches only as a
// whole entry of the comma list, so "cpuacct" finds "cpu,cpuacct" and not "cpuacct2". The path is
// everything after the second colon, colons included. Lines without that shape are skipped, and a
// last line without a newline still counts.
TEST(UsableProcessorsTest, GroupPathsComeFromTheirHierarchies) {
  const std::string hybrid =
      "9:name=systemd:/system.slice/zididida.service\n"
      "4:memory:/system.slice/zididida.service\n"
      "2:cpu,cpuacct:/system.slice/x:y.service\n"
      "1:cpuacct2:/elsewhere\n"
      "0::/system.slice/zididida.service\n";
  const struct {
    std::string text;
    const char* controller;
    std::string path;
  } cases[] = {
      {hybrid, "", "/system.slice/zididida.service"},
      {hybrid, "cpu", "/system.slice/x:y.service"},
      {hybrid, "cpuacct", "/system.slice/x:y.service"},
      {"3:cpuacct:/a\n1:cpuset:/b\n", "cpu", ""},  // no controller is named "cpu" here
      {"0::/\n", "", "/"},
      {"0::/\n", "cpu", ""},
      {"1:cpu:/a\n", "", ""},
      {"", "", ""},
      {"garbage\n0::/user.slice", "", "/user.slice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.controller);
    EXPECT_EQ(c.path, CgroupPath(c.text, c.controller));
  }
}

// The limit is the tightest of the group and its ancestors, in whichever
// hierarchy holds the cpu controller; a file that is missing limits nothing.
TEST(UsableProcessorsTest, TheTightestGroupOnThePathToTheRootLimits) {
  // v2 files sit under /sys/fs/cgroup plus the group path, and v1 files sit under the folder named
  // by the controller list as written. The walk reads each level up to the hierarchy's root, so a
  // missing group still meets a limit at the root. With no group line there is no walk, even if a
  // root file exists.
  const struct {
    const char* what;
    const char* cgroup;
    std::map<std::string, std::string> files;
    int limit;
  } cases[] = {
      {"v2 without quota",
       "0::/system.slice/zididida.service\n",
       {{"/sys/fs/cgroup/system.slice/zididida.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
       0},
      {"v2 quota on the service",
       "0::/system.slice/zididida.service\n",
       {{"/sys/fs/cgroup/system.slice/zididida.service/cpu.max", "150000 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
       2},
      {"v2 tighter quota on the parent",
       "0::/system.slice/zididida.service\n",
       {{"/sys/fs/cgroup/system.slice/zididida.service/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "100000 100000\n"}},
       1},
      {"v2 group of a container that its view lacks, limited at the view's root",
       "0::/docker/abc\n",
       {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
       3},
      {"v2 trailing slash", "0::/a/\n", {{"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}}, 2},
      {"v1 quota",
       "2:cpu,cpuacct:/system.slice/zididida.service\n0::/system.slice/zididida.service\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/system.slice/zididida.service/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/system.slice/zididida.service/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 quota on an ancestor, under the short name",
       "1:cpu:/a/b\n",
       {{"/sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 quota without its period",
       "1:cpu:/a\n",
       {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "1"}},
       0},
      {"v1 lines without the cpu controller",
       "4:memory:/a\n",
       {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       0},
      {"nothing readable", "0::/a\n1:cpu:/a\n", {}, 0},
      {"no groups at all", "", {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stands in for the file system: any path outside the case's map reads as missing.
    const TFileReader read = [&](const std::string& path) -> std::optional<std::string> {
      const auto it = c.files.find(path);
      if (it == c.files.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    EXPECT_EQ(c.limit, CgroupProcessorLimit(c.cgroup, read));
  }
}

TEST(UsableProcessorsTest, NoMoreThanTheAffinityMaskAllows) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof set, &set));
  const int affinity = CPU_COUNT(&set);
  // Whatever the groups allow, the result is at least 1 and no more than the mask permits.
  const int usable = UsableProcessors();
  EXPECT_GE(usable, 1);
  EXPECT_LE(usable, affinity);

  // Pinned to one processor, the process can use one.
  int pinned = -1;
  // Takes the first processor in the current mask.
  for (int cpu = 0; cpu < CPU_SETSIZE && pinned < 0; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      pinned = cpu;
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(pinned, &one);
  ASSERT_EQ(0, ::sched_setaffinity(0, sizeof one, &one));
  EXPECT_EQ(1, UsableProcessors());
  // The original mask is restored so later tests are not confined to one processor.
  ASSERT_EQ(0, ::sched_setaffinity(0, sizeof set, &set));
}

}  // namespace
}  // namespace hopgate
