/*
 * Implements the ini-file objects over IProfile. TCustomIniFile's integer calls convert through
 * the text virtuals, and TIniFile forwards those text calls to the profile together with its file
 * name. Missing or unreadable values yield the caller's default, while a refused write throws.
 */
#include "platform/IniFiles.hpp"

namespace hopgate {

namespace {

constexpr uint32_t kReadBufferSize = 2048;

}  // namespace

int32_t TCustomIniFile::ReadIntValue(StringView section, StringView key, int32_t defaultValue) {
  // value is read only when TryStrToInt succeeds, so it never needs a starting value.
  int32_t value;
  // No trimming here: the profile already drops the blanks around a value, and
  // the conversion itself skips leading ones only.
  return TryStrToInt(ReadTextValue(section, key, u""), value) ? value : defaultValue;
}

void TCustomIniFile::WriteIntValue(StringView section, StringView key, int32_t value) {
  WriteTextValue(section, key, IntToStr(value));
}

TIniFile::TIniFile(String fileName, IProfile& profile)
    : TCustomIniFile(std::move(fileName)), profile_(profile) {}

TIniFile::~TIniFile() {
  // Errors of this flush are dropped, so the destructor never throws.
  FlushFile();
}

String TIniFile::ReadTextValue(StringView section, StringView key, StringView defaultValue) {
  return profile_.GetPrivateProfileString(section, key, defaultValue, kReadBufferSize, FileName());
}

void TIniFile::WriteTextValue(StringView section, StringView key, StringView value) {
  // A false value from the profile means the write was refused.
  if (!profile_.WritePrivateProfileString(section, key, value, FileName()).value) {
    throw EIniFileException(Format(u"Unable to write to %s", FileName()));
  }
}

void TIniFile::FlushFile() {
  (void)profile_.WritePrivateProfileString(std::nullopt, std::nullopt, std::nullopt, FileName());
}

}  // namespace hopgate
