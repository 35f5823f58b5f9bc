/*
 * Checks TakeHandedDescriptors, which reads the LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES
 * variables and picks up handed descriptors starting at 3. A fixture puts aside whatever the test
 * runner has at descriptors 3 to 5 and fills those slots with sockets, pipe ends or gaps for each
 * case. It restores the runner's descriptors and clears the variables afterwards. Each table case
 * sets the variables and calls the function once, then checks several things: the taken
 * descriptors and their names, the problem text, that every listed variable is gone from the
 * environment, and that only taken descriptors became close-on-exec.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/HandedDescriptors.hpp"

namespace hopgate {
namespace {

// Every variable the function must remove; LISTEN_PIDFDID is set in each case and must be gone
// afterwards too.
constexpr const char* kVariables[] = {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES",
                                      "LISTEN_PIDFDID"};
// The descriptor numbers a case may fill: 3, 4, 5.
constexpr int kFirstSlot = 3;
// Three slots cover the widest layout in the table, "sps".
constexpr int kSlots = 3;
// Where descriptors wait while the slots are being filled, out of their way.
constexpr int kParking = 500;

// New descriptors take the lowest free number, which is 3 once the slots are empty; moving each
// one up to 500 or above keeps the next socket or pipe from landing in a slot. If the descriptor
// is -1 from a failed socket call, fcntl also returns -1, and FillSlots treats that as a gap.
int Park(int fd) {
  const int parked = ::fcntl(fd, F_DUPFD, kParking);
  ::close(fd);
  return parked;
}

// Descriptors 3.. belong to the test while it runs: whatever the test program
// had there is put aside and comes back afterwards, and the variables are
// cleared before and after.
class TakeHandedDescriptorsTest : public ::testing::Test {
 protected:
  TakeHandedDescriptorsTest() {
    for (int i = 0; i < kSlots; ++i) {
      // A closed slot saves -1, and the destructor then leaves that slot closed.
      saved_[i] = ::fcntl(kFirstSlot + i, F_DUPFD_CLOEXEC, kParking);
    }
    ClearVariables();
  }
  ~TakeHandedDescriptorsTest() override {
    // Emptying first stops descriptors from the last case from surviving; dup2 then puts each
    // saved descriptor back at its own number.
    EmptySlots();
    for (int i = 0; i < kSlots; ++i) {
      if (saved_[i] >= 0) {
        ::dup2(saved_[i], kFirstSlot + i);
        ::close(saved_[i]);
      }
    }
    ClearVariables();
  }

  static void ClearVariables() {
    for (const char* name : kVariables) {
      ::unsetenv(name);
    }
  }

  // Fills the slots as `layout` says, one letter each: 's' a TCP socket, 'p'
  // the reading end of a pipe, '-' nothing open. None is close-on-exec, as
  // the manager hands them over.
  void FillSlots(const std::string& layout) {
    EmptySlots();
    std::vector<int> parked;
    for (char kind : layout) {
      if (kind == 's') {
        parked.push_back(Park(::socket(AF_INET, SOCK_STREAM, 0)));
      } else if (kind == 'p') {
        int ends[2];
        ASSERT_EQ(0, ::pipe(ends));
        parked.push_back(Park(ends[0]));
        // The writing end stays open above 500 so the pipe is whole; EmptySlots closes it.
        others_.push_back(Park(ends[1]));
      } else {
        // A gap gets no dup2, so the slot stays closed after EmptySlots.
        parked.push_back(-1);
      }
    }
    for (size_t i = 0; i < parked.size(); ++i) {
      if (parked[i] >= 0) {
        // dup2 gives the slot a descriptor without FD_CLOEXEC, the state the close-on-exec checks
        // compare against.
        ASSERT_EQ(kFirstSlot + static_cast<int>(i), ::dup2(parked[i], kFirstSlot + i));
        ::close(parked[i]);
      }
    }
  }

  void EmptySlots() {
    // Closing a slot that is already closed just fails with EBADF, so this works for any layout.
    for (int i = 0; i < kSlots; ++i) {
      ::close(kFirstSlot + i);
    }
    for (int fd : others_) {
      ::close(fd);
    }
    others_.clear();
  }

  int saved_[kSlots] = {};
  std::vector<int> others_;
};

// Searching resumes after the inserted text, so a replacement that contains `from` is not expanded
// again: Replace("{self}", "{self}", "x{self}") gives "x{self}".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

TEST_F(TakeHandedDescriptorsTest, TakesOnlyWhatWasHandedToThisProcess) {
  const std::string self = std::to_string(::getpid());
  // One more than this process's number only needs to differ from it; no such process has to
  // exist.
  const std::string other = std::to_string(::getpid() + 1);
  // The cases expect the following. A missing or empty name reads as "unknown". A name count that
  // differs from LISTEN_FDS drops every name but still takes the descriptors. A closed number is
  // skipped, with one problem each, joined by "; ". A foreign or unparsable LISTEN_PID takes
  // nothing, and a missing LISTEN_FDS takes nothing silently.
  const struct {
    const char* what;
    const char* pid;  // "{self}" and "{other}" stand for process numbers
    const char* fds;
    const char* names;
    const char* slots;
    std::vector<std::string> taken;  // "fd name"
    const char* problem;
  } cases[] = {
      {"named sockets", "{self}", "2", "listen-4:listen-6", "ss", {"3 listen-4", "4 listen-6"}, ""},
      {"no names", "{self}", "1", nullptr, "p", {"3 unknown"}, ""},
      {"an empty name", "{self}", "3", "a::c", "sps", {"3 a", "4 unknown", "5 c"}, ""},
      {"too few names",
       "{self}",
       "2",
       "a",
       "sp",
       {"3 unknown", "4 unknown"},
       "LISTEN_FDNAMES=a gives 1 name for 2 descriptors"},
      {"too many names",
       "{self}",
       "1",
       "a:b",
       "s",
       {"3 unknown"},
       "LISTEN_FDNAMES=a:b gives 2 names for 1 descriptor"},
      {"a number that is not open",
       "{self}",
       "3",
       "a:b:c",
       "s-p",
       {"3 a", "5 c"},
       "descriptor 4 (b) is not open"},
      {"nothing open",
       "{self}",
       "2",
       nullptr,
       "--",
       {},
       "descriptor 3 (unknown) is not open; descriptor 4 (unknown) is not open"},
      {"another process's",
       "{other}",
       "2",
       "a:b",
       "ss",
       {},
       "LISTEN_FDS is meant for process {other}, not this one ({self})"},
      {"a process that is no number",
       "12x",
       "1",
       nullptr,
       "s",
       {},
       "LISTEN_FDS is meant for process 12x, not this one ({self})"},
      {"no process", nullptr, "1", nullptr, "s", {}, "LISTEN_FDS is set without LISTEN_PID"},
      {"another process's, no count", "{other}", nullptr, "a", "s", {}, ""},
      {"nothing handed", nullptr, nullptr, nullptr, "s", {}, ""},
      {"no count", "{self}", nullptr, "a", "s", {}, ""},
      {"count not a number", "{self}", "2x", nullptr, "ss", {}, "LISTEN_FDS=2x is not a number"},
      {"negative count", "{self}", "-1", nullptr, "s", {}, "LISTEN_FDS=-1 is not a number"},
      {"blank before the count", "{self}", " 1", nullptr, "s", {}, "LISTEN_FDS= 1 is not a number"},
      {"empty count", "{self}", "", nullptr, "s", {}, "LISTEN_FDS= is not a number"},
      {"count beyond any integer",
       "{self}",
       "99999999999999999999999",
       nullptr,
       "s",
       {},
       "LISTEN_FDS=99999999999999999999999 is not a number"},
      {"zero count", "{self}", "0", nullptr, "s", {}, "LISTEN_FDS=0 is not a count from 1 to 4096"},
      {"absurd count",
       "{self}",
       "4097",
       nullptr,
       "s",
       {},
       "LISTEN_FDS=4097 is not a count from 1 to 4096"},
  };
  // Variables are not reset between cases; each case relies on the previous call having removed
  // them, which the loop below checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FillSlots(c.slots);
    const auto expand = [&](const char* text) {
      return Replace(Replace(text, "{self}", self), "{other}", other);
    };
    if (c.pid != nullptr) {
      ::setenv("LISTEN_PID", expand(c.pid).c_str(), 1);
    }
    if (c.fds != nullptr) {
      ::setenv("LISTEN_FDS", c.fds, 1);
    }
    if (c.names != nullptr) {
      ::setenv("LISTEN_FDNAMES", c.names, 1);
    }
    ::setenv("LISTEN_PIDFDID", "4711", 1);

    const THandedDescriptors handed = TakeHandedDescriptors();

    std::vector<std::string> taken;
    for (const THandedDescriptor& d : handed.Descriptors) {
      taken.push_back(std::to_string(d.Fd) + " " + d.Name);
    }
    EXPECT_EQ(c.taken, taken);
    EXPECT_EQ(expand(c.problem), handed.Problem);
    for (const char* name : kVariables) {
      EXPECT_EQ(nullptr, std::getenv(name)) << name << " is left for a child to inherit";
    }
    // What was taken is close-on-exec; anything else is left as it was.
    for (int i = 0; c.slots[i] != 0; ++i) {
      const int fd = kFirstSlot + i;
      const int flags = ::fcntl(fd, F_GETFD);
      if (c.slots[i] == '-') {
        EXPECT_EQ(-1, flags) << fd;
        continue;
      }
      bool wasTaken = false;
      for (const THandedDescriptor& d : handed.Descriptors) {
        wasTaken = wasTaken || d.Fd == fd;
      }
      // Only taken descriptors gain FD_CLOEXEC. In "s-p" with names a:b:c, descriptors 3 and 5
      // become close-on-exec and 4 stays closed.
      EXPECT_EQ(wasTaken ? FD_CLOEXEC : 0, flags) << fd;
    }
  }
}

}  // namespace
}  // namespace hopgate
