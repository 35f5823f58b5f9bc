#include "platform/Profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace hopgate {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

TSysResult<bool> Failed(int error) {
  return TSysResult<bool>{false, error};
}
TSysResult<bool> Done() {
  return TSysResult<bool>{true, 0};
}

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// --- The file as lines ----------------------------------------------------------

// One line of the file. Lines are kept as the bytes they were read as, so that
// a rewrite reproduces every line it does not change byte for byte, whatever
// its encoding.
struct TProfileLine {
  enum class Kind { kOther, kSection, kKey };

  std::string raw;     // the line without its end
  std::string ending;  // "\n", "\r\n", or "" for a last line without one
  Kind kind = Kind::kOther;
  String name;             // section or key name, without surrounding blanks
  String value;            // a key's value, without surrounding blanks
  size_t valueOffset = 0;  // where a key's value starts in `raw`
};

struct TProfileText {
  std::string bom;  // a UTF-8 byte-order mark in front of the first line
  std::vector<TProfileLine> lines;
  std::string newline = "\n";  // the file's own line end, for added lines
};

void Classify(TProfileLine& line) {
  const std::string& raw = line.raw;
  size_t start = 0;
  while (start < raw.size() && IsBlank(raw[start])) {
    ++start;
  }
  if (start == raw.size()) {
    return;
  }
  const char first = raw[start];
  if (first == '[') {
    const size_t close = raw.find(']', start + 1);
    const size_t end = close == std::string::npos ? raw.size() : close;
    line.kind = TProfileLine::Kind::kSection;
    line.name = Trim(FromUtf8(std::string_view(raw).substr(start + 1, end - start - 1)));
    return;
  }
  if (first == ';' || first == '#') {
    return;
  }
  const size_t equals = raw.find('=', start);
  if (equals == std::string::npos) {
    return;
  }
  size_t valueStart = equals + 1;
  while (valueStart < raw.size() && IsBlank(raw[valueStart])) {
    ++valueStart;
  }
  line.kind = TProfileLine::Kind::kKey;
  line.name = Trim(FromUtf8(std::string_view(raw).substr(start, equals - start)));
  line.value = Trim(FromUtf8(std::string_view(raw).substr(valueStart)));
  line.valueOffset = valueStart;
}

TProfileText Parse(std::string_view bytes) {
  TProfileText text;
  if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    text.bom = kUtf8Bom;
    bytes.remove_prefix(kUtf8Bom.size());
  }
  bool newlineKnown = false;
  while (!bytes.empty()) {
    TProfileLine line;
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      line.raw = bytes;
      bytes = {};
    } else {
      line.raw = bytes.substr(0, lf);
      line.ending = "\n";
      bytes.remove_prefix(lf + 1);
      if (!line.raw.empty() && line.raw.back() == '\r') {
        line.raw.pop_back();
        line.ending = "\r\n";
      }
      if (!newlineKnown) {
        text.newline = line.ending;
        newlineKnown = true;
      }
    }
    Classify(line);
    text.lines.push_back(std::move(line));
  }
  return text;
}

std::string Serialise(const TProfileText& text) {
  std::string out = text.bom;
  for (const TProfileLine& line : text.lines) {
    out += line.raw;
    out += line.ending;
  }
  return out;
}

// Index of the header of the first section called `section`, or -1.
ptrdiff_t FindSection(const TProfileText& text, StringView section) {
  for (size_t i = 0; i < text.lines.size(); ++i) {
    const TProfileLine& line = text.lines[i];
    if (line.kind == TProfileLine::Kind::kSection && SameText(line.name, section)) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

// One past the last line of the section whose header is at `header`.
size_t SectionEnd(const TProfileText& text, size_t header) {
  size_t i = header + 1;
  while (i < text.lines.size() && text.lines[i].kind != TProfileLine::Kind::kSection) {
    ++i;
  }
  return i;
}

ptrdiff_t FindKey(const TProfileText& text, size_t header, StringView key) {
  const size_t end = SectionEnd(text, header);
  for (size_t i = header + 1; i < end; ++i) {
    const TProfileLine& line = text.lines[i];
    if (line.kind == TProfileLine::Kind::kKey && SameText(line.name, key)) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

TProfileLine MakeLine(std::string raw, const std::string& newline) {
  TProfileLine line;
  line.raw = std::move(raw);
  line.ending = newline;
  Classify(line);
  return line;
}

// Inserts `line` after position `after` (-1: at the start), giving the line
// before it an end when it was the file's unterminated last line.
void InsertAfter(TProfileText& text, ptrdiff_t after, TProfileLine line) {
  if (after >= 0 && text.lines[static_cast<size_t>(after)].ending.empty()) {
    text.lines[static_cast<size_t>(after)].ending = text.newline;
  }
  text.lines.insert(text.lines.begin() + (after + 1), std::move(line));
}

void SetKey(TProfileText& text, StringView section, StringView key, StringView value) {
  const std::string valueBytes = ToUtf8(value);
  const ptrdiff_t header = FindSection(text, section);
  if (header < 0) {
    if (!text.lines.empty()) {
      TProfileLine& last = text.lines.back();
      if (last.ending.empty()) {
        last.ending = text.newline;
      }
      // A blank line keeps the new section apart from what precedes it.
      if (last.raw.find_first_not_of(" \t") != std::string::npos) {
        text.lines.push_back(MakeLine(std::string(), text.newline));
      }
    }
    text.lines.push_back(MakeLine("[" + ToUtf8(section) + "]", text.newline));
    text.lines.push_back(MakeLine(ToUtf8(key) + "=" + valueBytes, text.newline));
    return;
  }
  const ptrdiff_t found = FindKey(text, static_cast<size_t>(header), key);
  if (found >= 0) {
    // In place: the name, the "=" and the blanks after it stay as the file has
    // them; only the value changes.
    TProfileLine& line = text.lines[static_cast<size_t>(found)];
    line.raw = line.raw.substr(0, line.valueOffset) + valueBytes;
    Classify(line);
    return;
  }
  // A new key goes after the section's last key, ahead of any blank lines or
  // comments that separate it from the next section.
  ptrdiff_t after = header;
  const size_t end = SectionEnd(text, static_cast<size_t>(header));
  for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
    if (text.lines[i].kind == TProfileLine::Kind::kKey) {
      after = static_cast<ptrdiff_t>(i);
    }
  }
  InsertAfter(text, after, MakeLine(ToUtf8(key) + "=" + valueBytes, text.newline));
}

void DeleteKey(TProfileText& text, StringView section, StringView key) {
  const ptrdiff_t header = FindSection(text, section);
  if (header < 0) {
    return;
  }
  const ptrdiff_t found = FindKey(text, static_cast<size_t>(header), key);
  if (found >= 0) {
    text.lines.erase(text.lines.begin() + found);
  }
}

void DeleteSection(TProfileText& text, StringView section) {
  const ptrdiff_t header = FindSection(text, section);
  if (header < 0) {
    return;
  }
  const size_t end = SectionEnd(text, static_cast<size_t>(header));
  text.lines.erase(text.lines.begin() + header, text.lines.begin() + static_cast<ptrdiff_t>(end));
}

bool HasLineBreakOrNul(StringView text) {
  for (char16_t c : text) {
    if (c == u'\r' || c == u'\n' || c == u'\0') {
      return true;
    }
  }
  return false;
}

// Whether the name reads back as the same section or key once written.
bool IsWritableSection(StringView section) {
  return !HasLineBreakOrNul(section) && section.find(u']') == StringView::npos;
}

bool IsWritableKey(StringView key) {
  if (HasLineBreakOrNul(key) || key.find(u'=') != StringView::npos) {
    return false;
  }
  const String trimmed = Trim(key);
  return trimmed.empty() || (trimmed[0] != u'[' && trimmed[0] != u';' && trimmed[0] != u'#');
}

// --- The file system ------------------------------------------------------------

// Reads the whole file. A missing file is empty (`exists` false); anything that
// is not a readable regular file fails with its errno.
int ReadWholeFile(const std::string& path, std::string& contents, bool& exists) {
  contents.clear();
  exists = false;
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return errno == ENOENT ? 0 : errno;
  }
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else {
    exists = true;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        contents.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
  }
  ::close(fd);
  return error;
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The file a write replaces: a symbolic link is followed, so that the link
// stays and its target gets the new contents.
std::string ResolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
      return resolved;
    }
  }
  return path;
}

// Replaces the file at `path` with `contents`: a temporary file next to it is
// written, synced and renamed over it, so that readers and a crash see the old
// file or the new one, never a part. An existing file's mode and owner carry
// over; a new file gets 0666 less the umask.
int ReplaceFile(const std::string& path, std::string_view contents, bool exists) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = (slash == std::string::npos ? std::string() : folder) + "." + base + ".tmp" +
                std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      return errno;
    }
  }
  if (fd < 0) {
    return EEXIST;
  }

  int error = 0;
  if (exists) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // Best effort: a file that was readable by its group stays so. Only root
      // can hand the file to its former owner; others keep their own.
      (void)!::fchown(fd, st.st_uid, st.st_gid);
      if (::fchmod(fd, st.st_mode & 07777) != 0) {
        error = errno;
      }
    }
  }
  if (error == 0) {
    error = WriteAll(fd, contents);
  }
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Best effort: make the rename itself durable.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

// --- The profile ----------------------------------------------------------------

String Truncated(String text, uint32_t size) {
  if (size == 0) {
    return String();
  }
  if (text.size() > size - 1) {
    text.resize(size - 1);
  }
  return text;
}

// A list of names each followed by U+0000; when it must be cut, the last name
// kept is cut short and still ends in U+0000.
String NameList(const std::vector<String>& names, uint32_t size) {
  String list;
  for (const String& name : names) {
    list += name;
    list.push_back(u'\0');
  }
  if (size < 2) {
    return String();
  }
  if (list.size() > size - 1) {
    list.resize(size - 2);
    list.push_back(u'\0');
  }
  return list;
}

class TFileProfile final : public IProfile {
 public:
  String GetPrivateProfileString(std::optional<StringView> section, std::optional<StringView> key,
                                 StringView defaultValue, uint32_t size,
                                 const String& fileName) override {
    std::string bytes;
    bool exists = false;
    const bool readable = ReadWholeFile(ToUtf8(fileName), bytes, exists) == 0;
    const TProfileText text = Parse(readable ? bytes : std::string());

    if (!section) {
      std::vector<String> names;
      for (const TProfileLine& line : text.lines) {
        if (line.kind == TProfileLine::Kind::kSection) {
          names.push_back(line.name);
        }
      }
      return NameList(names, size);
    }
    const String sectionName = Trim(*section);
    const ptrdiff_t header = FindSection(text, sectionName);
    if (!key) {
      std::vector<String> names;
      if (header >= 0) {
        const size_t end = SectionEnd(text, static_cast<size_t>(header));
        for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
          if (text.lines[i].kind == TProfileLine::Kind::kKey) {
            names.push_back(text.lines[i].name);
          }
        }
      }
      return NameList(names, size);
    }
    if (header >= 0) {
      const ptrdiff_t found = FindKey(text, static_cast<size_t>(header), Trim(*key));
      if (found >= 0) {
        return Truncated(text.lines[static_cast<size_t>(found)].value, size);
      }
    }
    return Truncated(String(defaultValue), size);
  }

  TSysResult<bool> WritePrivateProfileString(std::optional<StringView> section,
                                             std::optional<StringView> key,
                                             std::optional<StringView> value,
                                             const String& fileName) override {
    if (!section) {
      // Nothing is cached, so the flush request has nothing to do; a section
      // left out with a key or value given is a malformed request.
      return key || value ? Failed(EINVAL) : Done();
    }
    const String sectionName = Trim(*section);
    const String keyName = key ? Trim(*key) : String();
    if (!IsWritableSection(*section) || (key && !IsWritableKey(*key)) ||
        (value && HasLineBreakOrNul(*value)) || (!key && value)) {
      return Failed(EINVAL);
    }

    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = ResolveTarget(ToUtf8(fileName));
    std::string before;
    bool exists = false;
    // A file that exists but cannot be read must not be replaced by one
    // holding only the new key.
    if (const int error = ReadWholeFile(path, before, exists); error != 0) {
      return Failed(error);
    }
    TProfileText text = Parse(before);
    if (!key) {
      DeleteSection(text, sectionName);
    } else if (!value) {
      DeleteKey(text, sectionName, keyName);
    } else {
      SetKey(text, sectionName, keyName, *value);
    }
    const std::string after = Serialise(text);
    if (after == before && (exists || !value)) {
      return Done();  // nothing changes: the file is left alone
    }
    // The replacement needs only the folder to be writable; a file that its
    // mode (or a read-only mount, or the immutable flag) protects must be
    // refused all the same. Root passes the mode check, as it would a write.
    if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      return Failed(errno);
    }
    if (const int error = ReplaceFile(path, after, exists); error != 0) {
      return Failed(error);
    }
    return Done();
  }

 private:
  // Serialises read-modify-write cycles of this process, so that two writes
  // cannot lose each other's change.
  std::mutex mutex_;
};

}  // namespace

IProfile& RealProfile() {
  static TFileProfile profile;
  return profile;
}

}  // namespace hopgate
