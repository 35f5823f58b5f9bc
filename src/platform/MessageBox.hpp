#pragma once

// Message boxes. A service has no desktop: on Linux a box is one line on the
// terminal, "Title: text", and returns at once as if OK had been pressed.

#include <cstdint>

#include "platform/SysUtils.hpp"

namespace hopgate {

inline constexpr uint32_t MB_OK = 0x00000000;
inline constexpr uint32_t MB_ICONERROR = 0x00000010;
inline constexpr uint32_t MB_ICONWARNING = 0x00000030;
inline constexpr uint32_t MB_ICONINFORMATION = 0x00000040;
inline constexpr uint32_t MB_ICONMASK = 0x000000F0;
inline constexpr uint32_t MB_TASKMODAL = 0x00002000;
inline constexpr int IDOK = 1;

class IMessageBox {
 public:
  virtual ~IMessageBox() = default;
  // Shows `text` under `caption`; `type` holds the MB_ flags. Returns IDOK, or
  // 0 when the box could not be shown. Any thread.
  virtual int MessageBox(const String& text, const String& caption, uint32_t type) = 0;
};

// Writes "caption: text" and a line feed in one write: to `errorFd` for the
// error icon, to `infoFd` otherwise. Line breaks inside the text become single
// blanks, so that each box is exactly one line.
class TTerminalMessageBox final : public IMessageBox {
 public:
  explicit TTerminalMessageBox(int infoFd = 1, int errorFd = 2)
      : infoFd_(infoFd), errorFd_(errorFd) {}
  int MessageBox(const String& text, const String& caption, uint32_t type) override;

 private:
  int infoFd_;
  int errorFd_;
};

// The one line a box shows, without its line feed.
String MessageBoxLine(const String& text, const String& caption);

// The process-wide terminal boxes on stdout and stderr.
IMessageBox& TerminalMessageBox();

}  // namespace hopgate
