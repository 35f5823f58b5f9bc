#pragma once

// A recording profile: keeps keys in memory, records every call, and refuses
// writes on request.

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Profile.hpp"

namespace hopgate::testing {

class TFakeProfile : public IProfile {
 public:
  struct TCall {
    enum class Kind { kRead, kWrite };
    Kind kind;
    std::optional<String> section;
    std::optional<String> key;
    std::optional<String> value;  // the written value, or the default of a read
    String fileName;
    uint32_t size = 0;  // the buffer size of a read
  };

  // Stores a key's text exactly as given (no trimming), as if the file held it.
  void SetValue(StringView section, StringView key, StringView value);
  // Every later write, the flush request included, fails with `error`; 0
  // accepts writes again.
  void RefuseWritesWith(int error);
  std::vector<TCall> Calls() const;
  // The written calls only, as "section/key=value" ("flush" for the flush
  // request), in order.
  std::vector<String> Writes() const;

  String GetPrivateProfileString(std::optional<StringView> section, std::optional<StringView> key,
                                 StringView defaultValue, uint32_t size,
                                 const String& fileName) override;
  TSysResult<bool> WritePrivateProfileString(std::optional<StringView> section,
                                             std::optional<StringView> key,
                                             std::optional<StringView> value,
                                             const String& fileName) override;

 private:
  static std::optional<String> Copy(std::optional<StringView> text);
  static std::pair<String, String> Slot(StringView section, StringView key);

  mutable std::mutex mutex_;
  std::map<std::pair<String, String>, String> values_;
  std::vector<TCall> calls_;
  int refusal_ = 0;
};

}  // namespace hopgate::testing
