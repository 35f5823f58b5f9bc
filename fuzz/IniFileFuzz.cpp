// Feeds arbitrary bytes to the profile reader and writer as the contents of an
// INI file. Reads must never fail or overrun, and a write must change exactly
// the key it names: every other key keeps its value, and writing the same
// value again leaves the file byte for byte as it was.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/IniFiles.hpp"
#include "platform/Profile.hpp"

namespace {

using hopgate::String;

constexpr uint32_t kListSize = 1 << 20;
constexpr size_t kMaxInput = 1 << 16;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "IniFileFuzz: %s\n", what);
    std::abort();
  }
}

// One folder for the whole run, removed at exit.
class TFuzzFolder {
 public:
  TFuzzFolder() {
    // Memory-backed when possible: every write syncs its file, which on a disk
    // would dominate the run.
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == 0) {
      base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    }
    std::string pattern = std::string(base) + "/hopgate-fuzz-XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
    path_ = pattern;
  }
  ~TFuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File() const { return path_ + "/fuzz.ini"; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::vector<String> SplitNames(const String& list) {
  std::vector<String> names;
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == u'\0') {
      names.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

// Every key reachable by name, with the value a read by that name gives.
std::map<std::pair<String, String>, String> Snapshot(hopgate::IProfile& profile,
                                                     const String& file) {
  std::map<std::pair<String, String>, String> values;
  for (const String& section : SplitNames(
           profile.GetPrivateProfileString(std::nullopt, std::nullopt, u"", kListSize, file))) {
    for (const String& key :
         SplitNames(profile.GetPrivateProfileString(section, std::nullopt, u"", kListSize, file))) {
      const String value = profile.GetPrivateProfileString(section, key, u"\x01", 2048, file);
      Check(value.size() <= 2047, "a value longer than the read buffer");
      values[{hopgate::UpperCase(hopgate::Trim(section)), hopgate::UpperCase(hopgate::Trim(key))}] =
          value;
    }
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) {
    return 0;
  }
  static const TFuzzFolder folder;
  const std::string path = folder.File();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const String file = hopgate::FromUtf8(path);
  hopgate::IProfile& profile = hopgate::RealProfile();

  const auto before = Snapshot(profile, file);
  {
    hopgate::TIniFile ini(file);
    (void)ini.ReadIntValue(u"Settings", u"forwardport", 0);
    (void)ini.ReadIntValue(u"Settings", u"defaultport", 0);
    (void)ini.ReadTextValue(u"Settings", u"forwardport", u"");
  }

  Check(profile.WritePrivateProfileString(u"Settings", u"forwardport", u"80", file).value,
        "a write to a writable file failed");
  Check(profile.GetPrivateProfileString(u"Settings", u"forwardport", u"", 2048, file) == u"80",
        "the written value does not read back");
  const auto after = Snapshot(profile, file);
  const std::pair<String, String> written{u"SETTINGS", u"FORWARDPORT"};
  for (const auto& [name, value] : before) {
    if (name != written) {
      const auto found = after.find(name);
      Check(found != after.end() && found->second == value, "a write changed another key");
    }
  }

  const std::string once = ReadFile(path);
  Check(profile.WritePrivateProfileString(u"Settings", u"forwardport", u"80", file).value,
        "a repeated write failed");
  Check(ReadFile(path) == once, "a repeated write changed the file");
  return 0;
}
