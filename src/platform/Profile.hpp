#pragma once

// Profile (INI) files: the two profile-string operations, behind an interface
// so that callers can be tested against a recording fake.
//
// The file format: "[name]" lines open sections; "key=value" lines inside a
// section hold values; every other line (comments starting with ";" or "#",
// blank lines, anything else) is kept as it is. Section and key names match
// ignoring ASCII case, blanks (code units up to U+0020) around names and values
// are ignored, lines end in LF or CR LF, text is UTF-8 (a byte-order mark is
// accepted and kept). When a name occurs twice, the first occurrence counts.

#include <cstdint>
#include <optional>

#include "platform/SysResult.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

class IProfile {
 public:
  virtual ~IProfile() = default;

  // Reads from the profile file `fileName`:
  //  - section and key given: the key's value; `defaultValue` when the file,
  //    the section or the key is missing, or when the file cannot be read;
  //  - key absent: the names of the section's keys, each followed by U+0000;
  //  - section absent: the names of all sections, each followed by U+0000.
  // The result holds at most size - 1 code units (nothing for a size of 0); a
  // truncated name list still ends in U+0000. Any thread; never raises.
  virtual String GetPrivateProfileString(std::optional<StringView> section,
                                         std::optional<StringView> key, StringView defaultValue,
                                         uint32_t size, const String& fileName) = 0;

  // Changes the profile file `fileName`:
  //  - all three given: sets the key, replacing an existing value in place,
  //    appending a missing key at the end of its section and a missing section
  //    at the end of the file, creating the file (LF line ends, UTF-8) when it
  //    does not exist;
  //  - value absent: deletes the key; key absent as well: deletes the section;
  //  - section, key and value all absent: the flush request (succeeds).
  // The value is true on success; a failure carries an errno value.
  // A change is complete or not made at all: the new contents go to a
  // temporary file in the same folder, which then replaces the file. Names or
  // values that the format cannot hold (a line break or NUL anywhere, "=" in a
  // key, "]" in a section) fail with EINVAL. A file or folder that cannot be
  // read or written fails with the errno of that step. Any thread; writes
  // through one instance are serialised; never raises.
  virtual TSysResult<bool> WritePrivateProfileString(std::optional<StringView> section,
                                                     std::optional<StringView> key,
                                                     std::optional<StringView> value,
                                                     const String& fileName) = 0;
};

// The process-wide profile over the real file system. It keeps no cache.
IProfile& RealProfile();

}  // namespace hopgate
