#pragma once

// Profile files as objects: typed reads and writes of one file's keys.

#include <cstdint>

#include "platform/Classes.hpp"
#include "platform/Profile.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

// A profile write was refused: "Unable to write to %s", with the file's full
// path.
HOPGATE_EXCEPTION(EIniFileException, Exception);

// The typed operations over text reads and writes. Holds only the file name:
// nothing of the file is cached, every call goes to the file. An object belongs
// to one thread.
class TCustomIniFile : public TObject {
 public:
  explicit TCustomIniFile(String fileName) : fileName_(std::move(fileName)) {}
  TCustomIniFile(const TCustomIniFile&) = delete;
  TCustomIniFile& operator=(const TCustomIniFile&) = delete;

  const String& FileName() const { return fileName_; }

  // The key's value, or `defaultValue` when the file, section or key is
  // missing.
  virtual String ReadTextValue(StringView section, StringView key, StringView defaultValue) = 0;
  // Sets the key, creating file and section as needed. Raises
  // EIniFileException when the write is refused.
  virtual void WriteTextValue(StringView section, StringView key, StringView value) = 0;

  // The key's value read as a 32-bit integer: leading blanks, one optional
  // sign, then decimal digits or hexadecimal ones after "$", "x", "X", "0x" or
  // "0X" to the end of the text (hexadecimal up to 32 bits, wrapping to
  // negative; decimal within the signed range). `defaultValue` when the key is
  // missing or its text is anything else.
  int32_t ReadIntValue(StringView section, StringView key, int32_t defaultValue);
  // WriteTextValue with the decimal text of `value`. Raises as WriteTextValue.
  void WriteIntValue(StringView section, StringView key, int32_t value);

 private:
  String fileName_;
};

// A profile file read and written through an IProfile, by default the real
// one. The profile must outlive the object. Releasing the object asks the
// profile to flush the file and ignores the answer.
class TIniFile : public TCustomIniFile {
 public:
  explicit TIniFile(String fileName, IProfile& profile = RealProfile());
  ~TIniFile() override;

  // Values are read with a buffer of 2048 units: at most 2047 come back.
  String ReadTextValue(StringView section, StringView key, StringView defaultValue) override;
  void WriteTextValue(StringView section, StringView key, StringView value) override;

  // The profile's flush request for this file; its result is ignored.
  void FlushFile();

 private:
  IProfile& profile_;
};

}  // namespace hopgate
