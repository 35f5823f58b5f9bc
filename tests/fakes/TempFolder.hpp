#pragma once

// A private folder for tests that need real files, removed with everything in
// it when the object goes.

#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.hpp"

namespace hopgate::testing {

class TTempFolder {
 public:
  // Creates a fresh folder under $TMPDIR (or /tmp). Aborts the test program
  // when that fails, since no test using it could mean anything.
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return path_; }
  // The full path of an entry of the folder, as UTF-8 and as system text.
  std::string PathOf(std::string_view name) const;
  String FileName(std::string_view name) const;

  // Whole-file helpers; Read gives "" for a missing file.
  void Write(std::string_view name, std::string_view bytes) const;
  std::string Read(std::string_view name) const;
  bool Exists(std::string_view name) const;
  // The names of the entries of the folder, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

}  // namespace hopgate::testing
