#pragma once

// Reading what the test supervisor prints: one "notify KEY=value ..." line for
// every status datagram the supervised program sends.

#include <map>
#include <string>
#include <vector>

namespace hopgate::testing {

// The fields of a "notify ..." line (values unquoted).
std::map<std::string, std::string> NotifyFields(const std::string& line);

// "state/checkpoint/controls" of every status report among `lines`, in order,
// e.g. "start pending/1/0".
std::vector<std::string> Reports(const std::vector<std::string>& lines);

}  // namespace hopgate::testing
