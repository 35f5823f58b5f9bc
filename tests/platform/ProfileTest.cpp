/*
 * Exercises the INI-style profile reader and writer behind RealProfile, each test working in a
 * fresh temporary folder. The fixture sends every read and write to one path, file_, which a test
 * may point at a folder, a FIFO, a link or a missing folder before calling. Reads check the format
 * rules, the size cap and the name lists separated by U+0000. Writes check in-place edits,
 * appends, deletions, refusals with their error codes, and that writes which change nothing leave
 * the file untouched. They also check that replacement keeps the mode and follows links, and that
 * concurrent writers lose no key.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/TempFolder.hpp"
#include "platform/Profile.hpp"

namespace hopgate {
namespace {

using testing::TTempFolder;

// Default read size in UTF-16 units; a longer value is cut to one unit less than this (2047),
// leaving room for the terminator.
constexpr uint32_t kBufferSize = 2048;

// Fixture that sends every read and write to file_, a path inside its own temporary folder.
class ProfileTest : public ::testing::Test {
 protected:
  // A null section lists the section names and a null key lists a section's key names; "<default>"
  // shows when nothing was found.
  String Read(std::optional<StringView> section, std::optional<StringView> key,
              StringView defaultValue = u"<default>", uint32_t size = kBufferSize) {
    return RealProfile().GetPrivateProfileString(section, key, defaultValue, size, file_);
  }
  // The result carries success in value and an errno-style code in error. A null value deletes the
  // key, a null key deletes the section, and all three null is the flush request.
  TSysResult<bool> Write(std::optional<StringView> section, std::optional<StringView> key,
                         std::optional<StringView> value) {
    return RealProfile().WritePrivateProfileString(section, key, value, file_);
  }
  // The folder holds nothing but what the test put there: no temporary file
  // was left behind.
  void ExpectOnlyEntries(const std::vector<std::string>& names) {
    EXPECT_EQ(names, folder_.Entries());
  }

  // folder_ must be declared before file_: members are initialised in declaration order, so
  // file_'s initialiser would otherwise call FileName on an unconstructed folder.
  TTempFolder folder_;
  String file_ = folder_.FileName("hopgate.ini");
};

// One file covering every read rule: a leading byte order mark, a key before any section, ';' and
// '#' comments, CR LF endings, blanks around names and values, a line without '=', a repeated key,
// UTF-8 text, a header followed by text, a second section of an existing name, and a last line
// without a newline.
TEST_F(ProfileTest, ReadsValuesByTheFormatRules) {
  folder_.Write("hopgate.ini",
                "\xEF\xBB\xBF"
                "orphan=before any section\n"
                "; forwardport=1 is a comment\n"
                "[Settings]\r\n"
                "  ForwardPort   =   8080  \r\n"
                "#defaultport=2\n"
                "defaultport=1000\n"
                "empty=\n"
                "spaced key = a value with = signs \n"
                "not a key line\n"
                "ForwardPort=duplicate\n"
                "caf\xC3\xA9=cr\xC3\xA8me\n"
                "  [ Other ]  trailing text\n"
                "forwardport=other section\n"
                "[settings]\n"
                "late=second section of the same name\n"
                "[Last]\n"
                "unterminated=yes");
  // Names match regardless of case and surrounding blanks, and the first of two equal keys wins
  // (8080, not "duplicate"); "<default>" marks lookups that must find nothing.
  const struct {
    const char16_t* section;
    const char16_t* key;
    String expected;
  } cases[] = {
      {u"Settings", u"forwardport", u"8080"},
      {u"SETTINGS", u"FORWARDPORT", u"8080"},
      {u"  Settings ", u" forwardport\t", u"8080"},
      {u"Settings", u"defaultport", u"1000"},
      {u"Settings", u"empty", u""},
      {u"Settings", u"spaced key", u"a value with = signs"},
      {u"Settings", u"not a key line", u"<default>"},
      {u"Settings", u"caf\u00e9", u"cr\u00e8me"},
      {u"Settings", u"late", u"<default>"},  // only the first section of a name counts
      {u"Other", u"forwardport", u"other section"},
      {u"Last", u"unterminated", u"yes"},
      {u"Settings", u"orphan", u"<default>"},
      {u"Settings", u"; forwardport", u"<default>"},
      {u"Settings", u"#defaultport", u"<default>"},
      {u"Missing", u"forwardport", u"<default>"},
      {u"Settings", u"missing", u"<default>"},
  };
  for (const auto& c : cases) {
    // All cases share one assertion, so the trace names the lookup that failed.
    SCOPED_TRACE(ToUtf8(c.section) + "/" + ToUtf8(c.key));
    EXPECT_EQ(c.expected, Read(c.section, c.key));
  }
}

TEST_F(ProfileTest, AnythingThatIsNotAReadableFileReadsAsDefault) {
  EXPECT_EQ(u"fallback", Read(u"Settings", u"forwardport", u"fallback"));  // missing file
  ASSERT_EQ(0, ::mkdir(folder_.PathOf("hopgate.ini").c_str(), 0755));
  EXPECT_EQ(u"fallback", Read(u"Settings", u"forwardport", u"fallback"));  // a folder
  // Opening a FIFO that has no writer would normally wait; the read must return the default
  // instead of hanging the test.
  file_ = folder_.FileName("fifo.ini");
  ASSERT_EQ(0, ::mkfifo(folder_.PathOf("fifo.ini").c_str(), 0644));
  // A FIFO without a writer must not block the reader.
  EXPECT_EQ(u"fallback", Read(u"Settings", u"forwardport", u"fallback"));
  file_ = folder_.FileName("missing-folder/hopgate.ini");
  EXPECT_EQ(u"fallback", Read(u"Settings", u"forwardport", u"fallback"));
}

// Traces the size rule: size 4 keeps three units plus the terminator ("vvv"), while size 1 keeps
// only the terminator and size 0 nothing, both giving "". The default is cut the same way, so
// "default" at size 4 gives "def".
TEST_F(ProfileTest, ReadsAtMostSizeMinusOneUnits) {
  // 3000 units is longer than kBufferSize, so the default size must cut the value to 2047.
  const std::string longValue(3000, 'v');
  folder_.Write("hopgate.ini", "[s]\nk=" + longValue + "\n");
  EXPECT_EQ(String(2047, u'v'), Read(u"s", u"k"));
  EXPECT_EQ(u"vvv", Read(u"s", u"k", u"", 4));
  EXPECT_EQ(u"", Read(u"s", u"k", u"", 1));
  EXPECT_EQ(u"", Read(u"s", u"k", u"", 0));
  EXPECT_EQ(u"def", Read(u"s", u"missing", u"default", 4));
}

// Each listed name ends in U+0000, so "One" and "Two" take 8 units. "; c=3" is a comment rather
// than a key, "one" finds "One", and an empty or missing section gives an empty list. At size 4
// the list keeps "On" and a closing U+0000.
TEST_F(ProfileTest, ListsSectionAndKeyNames) {
  folder_.Write("hopgate.ini", "[One]\na=1\n; c=3\nb=2\n[Two]\n");
  EXPECT_EQ(String(u"One\0Two\0", 8), Read(std::nullopt, std::nullopt));
  EXPECT_EQ(String(u"a\0b\0", 4), Read(u"one", std::nullopt));
  EXPECT_EQ(u"", Read(u"Two", std::nullopt));
  EXPECT_EQ(u"", Read(u"Three", std::nullopt));
  // Cut short, the list still ends in U+0000.
  EXPECT_EQ(String(u"On\0", 3), Read(std::nullopt, std::nullopt, u"", 4));
}

// Each case gives the file's bytes before, the write, and the exact bytes after; an empty "before"
// means no file exists. The cases pin where a key lands, which line ending new lines use, which
// bytes are kept unchanged, and which lines a deletion removes.
TEST_F(ProfileTest, WritesByTheFormatRules) {
  const struct {
    const char* name;
    std::string before;
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
    std::string after;
  } cases[] = {
      {"new file", "", u"Settings", u"forwardport", u"80", "[Settings]\nforwardport=80\n"},
      {"replaces in place, keeping the name and the blanks of the file",
       "; ports\n[Settings]\r\n  ForwardPort = 0 ; old\r\ndefaultport=1000\r\n", u"settings",
       u"FORWARDPORT", u"8080",
       "; ports\n[Settings]\r\n  ForwardPort = 8080\r\ndefaultport=1000\r\n"},
      {"appends after the section's last key, before the blank line",
       "[Settings]\nforwardport=80\n\n; next\n[Other]\nx=1\n", u"Settings", u"defaultport", u"1000",
       "[Settings]\nforwardport=80\ndefaultport=1000\n\n; next\n[Other]\nx=1\n"},
      {"a key in an empty section goes right after its header",
       "[Settings]\n; nothing yet\n[Other]\n", u"Settings", u"k", u"v",
       "[Settings]\nk=v\n; nothing yet\n[Other]\n"},
      {"adds a missing section at the end, apart from the last line", "[Other]\nx=1", u"Settings",
       u"forwardport", u"80", "[Other]\nx=1\n\n[Settings]\nforwardport=80\n"},
      {"new lines follow the file's CR LF", "[Other]\r\nx=1\r\n", u"Settings", u"k", u"v",
       "[Other]\r\nx=1\r\n\r\n[Settings]\r\nk=v\r\n"},
      {"terminates an unterminated last key before appending", "[Settings]\r\na=1", u"Settings",
       u"b", u"2", "[Settings]\r\na=1\r\nb=2\r\n"},
      {"the first of two sections of a name gets the key", "[S]\na=1\n[s]\na=2\n", u"S", u"a", u"9",
       "[S]\na=9\n[s]\na=2\n"},
      {"keys before any section are not a section's", "a=1\n", u"S", u"a", u"2",
       "a=1\n\n[S]\na=2\n"},
      {"byte order mark and undecodable lines stay byte for byte",
       "\xEF\xBB\xBF; \xFF\xFE odd bytes\n[S]\nk=old\n", u"S", u"k", u"new",
       "\xEF\xBB\xBF; \xFF\xFE odd bytes\n[S]\nk=new\n"},
      {"names are trimmed, non-ASCII text is UTF-8", "", u" S ", u" k\u00e9 ", u"\u20ac",
       "[S]\nk\xC3\xA9=\xE2\x82\xAC\n"},
      {"deletes a key", "[S]\na=1\nb=2\n", u"s", u"A", nullptr, "[S]\nb=2\n"},
      {"deletes a section", "[A]\na=1\n[S]\n; c\nb=2\n[B]\n", u"s", nullptr, nullptr,
       "[A]\na=1\n[B]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result of unlink is ignored because the file may already be absent.
    if (c.before.empty()) {
      ::unlink(folder_.PathOf("hopgate.ini").c_str());
    } else {
      folder_.Write("hopgate.ini", c.before);
    }
    // Null key or value pointers become std::nullopt, which turns the call into a section or key
    // deletion.
    const auto result = Write(c.section, c.key ? std::optional<StringView>(c.key) : std::nullopt,
                              c.value ? std::optional<StringView>(c.value) : std::nullopt);
    EXPECT_TRUE(result.value);
    EXPECT_EQ(0, result.error);
    EXPECT_EQ(c.after, folder_.Read("hopgate.ini"));
    if (c.key != nullptr && c.value != nullptr) {
      // The reader trims values, so the expected read-back is the trimmed value.
      EXPECT_EQ(Trim(c.value), Read(c.section, c.key));
    }
    // Replacing the file must leave no temporary file beside it.
    ExpectOnlyEntries({"hopgate.ini"});
  }
}

TEST_F(ProfileTest, RefusedWritesReportTheErrorAndLeaveNothingBehind) {
  // Tests may run as root, whom mode bits do not stop: a folder that does not
  // exist and a folder where the file should be are refused for anyone.
  file_ = folder_.FileName("missing-folder/hopgate.ini");
  // A missing folder gives value false with ENOENT.
  auto result = Write(u"Settings", u"forwardport", u"80");
  EXPECT_FALSE(result.value);
  EXPECT_EQ(ENOENT, result.error);

  // A directory sits where the file should be: the write fails with EISDIR, and the directory
  // survives with nothing created next to it.
  ASSERT_EQ(0, ::mkdir(folder_.PathOf("hopgate.ini").c_str(), 0755));
  file_ = folder_.FileName("hopgate.ini");
  result = Write(u"Settings", u"forwardport", u"80");
  EXPECT_FALSE(result.value);
  EXPECT_EQ(EISDIR, result.error);
  struct stat st {};
  ASSERT_EQ(0, ::stat(folder_.PathOf("hopgate.ini").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ExpectOnlyEntries({"hopgate.ini"});
}

// Runs `body` in a child process, as the unprivileged user "nobody" when the
// test runs as root, and returns what it returned (or -1 on abnormal exit).
int RunUnprivileged(const std::function<int()>& body) {
  // The child drops privileges, leaving the test process unchanged. It clears the supplementary
  // groups and sets the group before the user, because setresgid is refused once the user ID is no
  // longer root.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  // A failed fork or wait, or a child killed by a signal, gives -1.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ProfileTest, ReadOnlyFileInAWritableFolderIsRefused) {
  // Replacing a file needs only its folder to be writable: the file's own
  // mode has to be checked, or a write-protected file would be overwritten.
  ASSERT_EQ(0, ::chmod(folder_.Path().c_str(), 0777));
  folder_.Write("ro.ini", "[S]\nk=1\n");
  folder_.Write("rw.ini", "[S]\nk=1\n");
  ASSERT_EQ(0, ::chmod(folder_.PathOf("ro.ini").c_str(), 0444));
  ASSERT_EQ(0, ::chmod(folder_.PathOf("rw.ini").c_str(), 0666));
  const String readOnly = folder_.FileName("ro.ini");
  const String readWrite = folder_.FileName("rw.ini");
  // Return codes name the failing step: 1 means the read-only write was not refused with EACCES, 2
  // means the unchanged write failed, and 3 means the writable file's write failed.
  const int outcome = RunUnprivileged([&] {
    const auto refused = RealProfile().WritePrivateProfileString(u"S", u"k", u"2", readOnly);
    if (refused.value || refused.error != EACCES) {
      return 1;
    }
    // Writing what the file already holds needs no write at all.
    if (!RealProfile().WritePrivateProfileString(u"S", u"k", u"1", readOnly).value) {
      return 2;
    }
    return RealProfile().WritePrivateProfileString(u"S", u"k", u"2", readWrite).value ? 0 : 3;
  });
  EXPECT_EQ(0, outcome);
  // Read back in the parent after the child ends: ro.ini is unchanged and rw.ini is updated.
  EXPECT_EQ("[S]\nk=1\n", folder_.Read("ro.ini"));
  EXPECT_EQ("[S]\nk=2\n", folder_.Read("rw.ini"));
}

// Each case would put a line break, a NUL, '=' in a key, ']' in a section, or a header-like or
// comment-like key into the file, changing how it reads back. Each is refused with EINVAL and
// leaves the file as it was.
TEST_F(ProfileTest, TextTheFormatCannotHoldIsRefused) {
  const std::string original = "[S]\nk=v\n";
  folder_.Write("hopgate.ini", original);
  const struct {
    const char16_t* section;
    const char16_t* key;
    String value;
  } cases[] = {
      {u"S", u"k", u"80\r\n[Evil]"}, {u"S", u"k", u"8\n0"}, {u"S", u"k", String(u"8\00", 3)},
      {u"S", u"a=b", u"1"},          {u"S\n", u"k", u"1"},  {u"S]x", u"k", u"1"},
      {u"S", u"[T]", u"1"},          {u"S", u"; k", u"1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.section) + "/" + ToUtf8(c.key) + "=" + ToUtf8(c.value));
    const auto result = Write(c.section, c.key, StringView(c.value));
    EXPECT_FALSE(result.value);
    EXPECT_EQ(EINVAL, result.error);
  }
  // A section left out with a key given is malformed; with nothing given it is
  // the flush request, which succeeds.
  EXPECT_EQ(EINVAL, Write(std::nullopt, u"k", u"v").error);
  EXPECT_TRUE(Write(std::nullopt, std::nullopt, std::nullopt).value);
  // After every refusal and the flush request, the file is byte for byte the original.
  EXPECT_EQ(original, folder_.Read("hopgate.ini"));
}

// Rewriting a stored value, deleting a missing key and deleting a missing section must all succeed
// without touching the file.
TEST_F(ProfileTest, WritesThatChangeNothingLeaveTheFileAlone) {
  folder_.Write("hopgate.ini", "[Settings]\nforwardport=8080\ndefaultport=1000\n");
  const std::string path = folder_.PathOf("hopgate.ini");
  struct stat before {};
  ASSERT_EQ(0, ::stat(path.c_str(), &before));
  // An old modification time that any rewrite would visibly replace.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // With flags 0, utimensat follows links and sets both access and modification times to the given
  // seconds.
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));

  EXPECT_EQ(u"8080", Read(u"Settings", u"forwardport"));
  EXPECT_TRUE(Write(u"Settings", u"forwardport", u"8080").value);
  EXPECT_TRUE(Write(u"Settings", u"missing", std::nullopt).value);
  EXPECT_TRUE(Write(u"Missing", std::nullopt, std::nullopt).value);

  struct stat after {};
  ASSERT_EQ(0, ::stat(path.c_str(), &after));
  // An unchanged inode rules out replacement, and the unchanged time rules out a write in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(1000000000, after.st_mtim.tv_sec);
  // Deleting from a file that does not exist does not create it.
  file_ = folder_.FileName("absent.ini");
  EXPECT_TRUE(Write(u"S", u"k", std::nullopt).value);
  EXPECT_FALSE(folder_.Exists("absent.ini"));
}

// The path is a symbolic link: the write must change the target rather than put a regular file
// where the link was, and the target must keep its mode 0640.
TEST_F(ProfileTest, ReplacementKeepsModeAndFollowsLinks) {
  folder_.Write("real.ini", "[S]\nk=1\n");
  const std::string real = folder_.PathOf("real.ini");
  ASSERT_EQ(0, ::chmod(real.c_str(), 0640));
  ASSERT_EQ(0, ::symlink("real.ini", folder_.PathOf("link.ini").c_str()));
  file_ = folder_.FileName("link.ini");

  EXPECT_TRUE(Write(u"S", u"k", u"2").value);

  struct stat st {};
  ASSERT_EQ(0, ::lstat(folder_.PathOf("link.ini").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  ASSERT_EQ(0, ::stat(real.c_str(), &st));
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ("[S]\nk=2\n", folder_.Read("real.ini"));
  ExpectOnlyEntries({"link.ini", "real.ini"});
}

// Four threads each add 20 distinct keys to one section at the same time. A writer that replaced
// the file from a copy read before another writer's change would drop keys, so all 80 must remain.
TEST_F(ProfileTest, ConcurrentWritersLoseNoKey) {
  constexpr int kThreads = 4;
  constexpr int kKeysPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int k = 0; k < kKeysPerThread; ++k) {
        const String key = FromAscii("key" + std::to_string(t) + "_" + std::to_string(k));
        EXPECT_TRUE(Write(u"Settings", key, u"1").value);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // 65536 units holds all 80 names; each name ends in U+0000, so counting terminators counts keys.
  const String names = Read(u"Settings", std::nullopt, u"", 65536);
  EXPECT_EQ(static_cast<size_t>(kThreads * kKeysPerThread),
            static_cast<size_t>(std::count(names.begin(), names.end(), u'\0')));
}

}  // namespace
}  // namespace hopgate
