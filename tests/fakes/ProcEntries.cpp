/*
 * Lists a folder's entries with opendir/readdir, skipping every name that starts with a dot, and
 * counts them; -1 from the count stands for a folder that cannot be opened.
 */
#include "fakes/ProcEntries.hpp"

#include <dirent.h>

namespace hopgate::testing {

std::optional<std::vector<std::string>> ProcEntries(const std::string& path) {
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(folder);
  return names;
}

int CountProcEntries(const std::string& path) {
  const auto names = ProcEntries(path);
  return names ? static_cast<int>(names->size()) : -1;
}

}  // namespace hopgate::testing
