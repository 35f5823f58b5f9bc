/*
 * Renders a message box as one terminal line and writes it to stdout or stderr, chosen by the icon
 * bits of the type.
 */
#include "platform/MessageBox.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace hopgate {

String MessageBoxLine(const String& text, const String& caption) {
  String line = caption + u": ";
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      // CR LF counts as one break, so "a\r\nb" becomes "a b", while "a\n\nb" becomes "a  b".
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
        ++i;
      }
      line.push_back(u' ');
    } else {
      line.push_back(c);
    }
  }
  return line;
}

int TTerminalMessageBox::MessageBox(const String& text, const String& caption, uint32_t type) {
  const std::string line = ToUtf8(MessageBoxLine(text, caption)) + "\n";
  // Only the icon field is compared, so MB_ICONWARNING (0x30) and MB_ICONINFORMATION go to infoFd.
  const int fd = (type & MB_ICONMASK) == MB_ICONERROR ? errorFd_ : infoFd_;
  size_t done = 0;
  while (done < line.size()) {
    // Partial writes are continued and EINTR is retried. Any other error returns 0, possibly after
    // part of the line was written.
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return IDOK;
}

IMessageBox& TerminalMessageBox() {
  static TTerminalMessageBox box;
  return box;
}

}  // namespace hopgate
