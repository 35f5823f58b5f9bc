#pragma once

// What a /proc folder lists (the threads of a process under task/, its open
// descriptors under fd/), for tests that hold a process to what it holds.

#include <optional>
#include <string>
#include <vector>

namespace hopgate::testing {

// The entries of the folder, "." and ".." left out; nothing when it cannot be
// read (the process is gone).
std::optional<std::vector<std::string>> ProcEntries(const std::string& path);

// How many entries ProcEntries finds; -1 when the folder cannot be read.
int CountProcEntries(const std::string& path);

}  // namespace hopgate::testing
