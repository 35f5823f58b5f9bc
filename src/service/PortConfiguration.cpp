#include "service/PortConfiguration.hpp"

#include "platform/IniFiles.hpp"

namespace hopgate {

constinit std::atomic<int32_t> ForwardPort{0};

namespace {

constexpr char16_t kSection[] = u"Settings";
constexpr char16_t kForwardPortKey[] = u"forwardport";
constexpr char16_t kListenPortKey[] = u"defaultport";

}  // namespace

int32_t LoadPortConfiguration(const String& fileName, IProfile& profile) {
  TIniFile ini(fileName, profile);

  const int32_t forward = ini.ReadIntValue(kSection, kForwardPortKey, 0);
  ForwardPort.store(forward);
  if (forward == 0) {
    // The port is in place before the write-back, which may raise.
    ForwardPort.store(kDefaultForwardPort);
    ini.WriteIntValue(kSection, kForwardPortKey, kDefaultForwardPort);
  }

  int32_t listen = ini.ReadIntValue(kSection, kListenPortKey, 0);
  if (listen == 0) {
    ini.WriteIntValue(kSection, kListenPortKey, kDefaultListenPort);
    listen = kDefaultListenPort;
  }
  return listen;
}

}  // namespace hopgate
