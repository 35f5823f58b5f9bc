#pragma once

// Reading what the test supervisor prints: one "notify KEY=value ..." line for
// every status datagram the supervised program sends.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hopgate::testing {

// The fields of a "notify ..." line (values unquoted).
std::map<std::string, std::string> NotifyFields(const std::string& line);

// The state a report is in ("running", "start pending" ...), from the fields
// of its "notify ..." line: the words of STATUS= before ": ". Nothing for a
// datagram between reports, which carries the words but no state fields.
std::optional<std::string> ReportState(const std::map<std::string, std::string>& fields);

// "state/checkpoint/controls" of every status report among `lines`, in order,
// e.g. "start pending/1/0".
std::vector<std::string> Reports(const std::vector<std::string>& lines);

}  // namespace hopgate::testing
