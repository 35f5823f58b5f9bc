/*
 * Turns the supervisor's "notify" lines into status reports: Reports keeps only lines with the
 * "notify " prefix, NotifyFields splits each into a key/value map, and ReportState decides whether
 * those fields make a report and in what state.
 */
#include "fakes/SupervisorLines.hpp"

namespace hopgate::testing {

std::map<std::string, std::string> NotifyFields(const std::string& line) {
  std::map<std::string, std::string> fields;
  // Parsing starts after the first space, so the leading word is never taken as a field; a line
  // without a space gives an empty map.
  size_t i = line.find(' ');
  while (i != std::string::npos && i < line.size()) {
    ++i;
    const size_t eq = line.find('=', i);
    if (eq == std::string::npos) {
      break;
    }
    const std::string key = line.substr(i, eq - i);
    std::string value;
    size_t j = eq + 1;
    // In a quoted value a backslash makes the next character literal, so "a\"b" gives a"b; the
    // final ++j steps over the closing quote.
    if (j < line.size() && line[j] == '"') {
      for (++j; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) {
          ++j;
        }
        value.push_back(line[j]);
      }
      ++j;
    } else {
      // An unquoted value runs to the next space, or to the end of the line for the last field.
      const size_t end = line.find(' ', j);
      value = line.substr(j, end == std::string::npos ? std::string::npos : end - j);
      j = end == std::string::npos ? line.size() : end;
    }
    fields[key] = value;
    i = j < line.size() ? j : std::string::npos;
  }
  return fields;
}

std::optional<std::string> ReportState(const std::map<std::string, std::string>& fields) {
  if (fields.count("X_SERVICE_STATE") == 0) {
    return std::nullopt;
  }
  const auto status = fields.find("STATUS");
  const std::string words = status == fields.end() ? std::string() : status->second;
  // Without ": " the find gives npos and substr keeps all the words; "start pending: 2" gives
  // "start pending".
  return words.substr(0, words.find(": "));
}

std::vector<std::string> Reports(const std::vector<std::string>& lines) {
  std::vector<std::string> reports;
  for (const std::string& line : lines) {
    if (line.rfind("notify ", 0) != 0) {
      continue;
    }
    auto f = NotifyFields(line);
    const auto state = ReportState(f);
    if (!state) {
      continue;
    }
    // operator[] gives an empty text for a missing checkpoint or controls field, so such a report
    // reads e.g. "running//".
    reports.push_back(*state + "/" + f["X_SERVICE_CHECKPOINT"] + "/" + f["X_SERVICE_CONTROLS"]);
  }
  return reports;
}

}  // namespace hopgate::testing
