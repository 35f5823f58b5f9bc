// Included by its own folder: the fakes library exports tests/ as an include
// root to its users only.
#include "TempFolder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hopgate::testing {

TTempFolder::TTempFolder() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/hopgate-test-XXXXXX";
  // mkdtemp rewrites the six X's in place, which is why the pattern is a mutable string passed
  // through data(); the folder it creates is accessible to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

// The error_code overload keeps a removal failure from throwing out of the destructor.
TTempFolder::~TTempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TTempFolder::PathOf(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

String TTempFolder::FileName(std::string_view name) const {
  return FromUtf8(PathOf(name));
}

void TTempFolder::Write(std::string_view name, std::string_view bytes) const {
  // binary keeps the bytes exactly as given, with no newline translation, and trunc replaces
  // whatever the file held before.
  std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TTempFolder::Read(std::string_view name) const {
  std::ifstream in(PathOf(name), std::ios::binary);
  std::ostringstream contents;
  // For a missing file the input stream fails to open and nothing is copied, so the result is
  // empty.
  contents << in.rdbuf();
  return contents.str();
}

bool TTempFolder::Exists(std::string_view name) const {
  std::error_code ignored;
  return std::filesystem::exists(PathOf(name), ignored);
}

std::vector<std::string> TTempFolder::Entries() const {
  std::vector<std::string> names;
  // This overload throws filesystem_error when the folder cannot be read; the sort makes the order
  // independent of the file system's.
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hopgate::testing
