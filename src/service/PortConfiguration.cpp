#include "service/PortConfiguration.hpp"

#include "platform/IniFiles.hpp"

namespace hopgate {

constinit std::atomic<int32_t> ForwardPort{0};

namespace {

constexpr char16_t kSection[] = u"Settings";
constexpr char16_t kForwardPortKey[] = u"forwardport";
constexpr char16_t kListenPortKey[] = u"defaultport";

}  // namespace

namespace {

// The loading steps; `forwardRead` sees the forward port at the moments
// LoadPortConfiguration stores it.
template <class ForwardRead>
TPortSettings ReadPorts(const String& fileName, IProfile& profile, ForwardRead forwardRead) {
  TIniFile ini(fileName, profile);
  TPortSettings settings;

  settings.forwardPort = ini.ReadIntValue(kSection, kForwardPortKey, 0);
  forwardRead(settings.forwardPort);
  if (settings.forwardPort == 0) {
    // The port is in place before the write-back, which may raise.
    settings.forwardPort = kDefaultForwardPort;
    forwardRead(settings.forwardPort);
    ini.WriteIntValue(kSection, kForwardPortKey, kDefaultForwardPort);
  }

  settings.listenPort = ini.ReadIntValue(kSection, kListenPortKey, 0);
  if (settings.listenPort == 0) {
    ini.WriteIntValue(kSection, kListenPortKey, kDefaultListenPort);
    settings.listenPort = kDefaultListenPort;
  }
  return settings;
}

}  // namespace

int32_t LoadPortConfiguration(const String& fileName, IProfile& profile) {
  return ReadPorts(fileName, profile, [](int32_t forward) { ForwardPort.store(forward); })
      .listenPort;
}

TPortSettings ReadPortConfiguration(const String& fileName, IProfile& profile) {
  return ReadPorts(fileName, profile, [](int32_t) {});
}

}  // namespace hopgate
