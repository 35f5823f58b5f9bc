// Included by its own folder: the fakes library exports tests/ as an include
// root to its users only.
#include "FakeProfile.hpp"

namespace hopgate::testing {

// Turns an optional view into an owned optional string, so a recorded call keeps its text after
// the caller's buffer goes; an absent view stays absent, unlike an empty one.
std::optional<String> TFakeProfile::Copy(std::optional<StringView> text) {
  return text ? std::optional<String>(String(*text)) : std::nullopt;
}

std::pair<String, String> TFakeProfile::Slot(StringView section, StringView key) {
  // Lookups go through Trim and UpperCase, so a section and key that those map to the same text
  // share one value.
  return {UpperCase(Trim(section)), UpperCase(Trim(key))};
}

void TFakeProfile::SetValue(StringView section, StringView key, StringView value) {
  const std::lock_guard<std::mutex> lock(mutex_);
  values_[Slot(section, key)] = String(value);
}

void TFakeProfile::RefuseWritesWith(int error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  refusal_ = error;
}

std::vector<TFakeProfile::TCall> TFakeProfile::Calls() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<String> TFakeProfile::Writes() const {
  std::vector<String> writes;
  // Calls() takes mutex_ itself and returns a copy, so Writes works on that copy without holding
  // the lock.
  for (const TCall& call : Calls()) {
    if (call.kind != TCall::Kind::kWrite) {
      continue;
    }
    if (!call.section && !call.key && !call.value) {
      writes.push_back(u"flush");
    } else {
      writes.push_back(call.section.value_or(u"<none>") + u"/" + call.key.value_or(u"<none>") +
                       u"=" + call.value.value_or(u"<none>"));
    }
  }
  return writes;
}

String TFakeProfile::GetPrivateProfileString(std::optional<StringView> section,
                                             std::optional<StringView> key, StringView defaultValue,
                                             uint32_t size, const String& fileName) {
  const std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(
      {TCall::Kind::kRead, Copy(section), Copy(key), String(defaultValue), fileName, size});
  String result(defaultValue);
  if (section && key) {
    const auto found = values_.find(Slot(*section, *key));
    if (found != values_.end()) {
      result = found->second;
    }
  }
  // Keeps one place for a terminator, as a buffer of `size` would: size 5 turns "abcdef" into
  // "abcd", and size 0 returns empty.
  if (size == 0) {
    return String();
  }
  if (result.size() > size - 1) {
    result.resize(size - 1);
  }
  return result;
}

TSysResult<bool> TFakeProfile::WritePrivateProfileString(std::optional<StringView> section,
                                                         std::optional<StringView> key,
                                                         std::optional<StringView> value,
                                                         const String& fileName) {
  const std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({TCall::Kind::kWrite, Copy(section), Copy(key), Copy(value), fileName, 0});
  // A refused write is still recorded but leaves the stored values unchanged.
  if (refusal_ != 0) {
    return {false, refusal_};
  }
  // An absent value deletes the key; a write lacking a section or key changes no stored value.
  if (section && key) {
    if (value) {
      values_[Slot(*section, *key)] = String(*value);
    } else {
      values_.erase(Slot(*section, *key));
    }
  }
  return {true, 0};
}

}  // namespace hopgate::testing
