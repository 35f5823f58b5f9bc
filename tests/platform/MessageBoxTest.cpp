/*
 * Checks TTerminalMessageBox, which turns a message box into one line on a descriptor: "Caption:
 * text". Information goes to the first descriptor and errors to the second. Pipes stand in for
 * both streams so their contents can be read back after the calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/MessageBox.hpp"

namespace hopgate {
namespace {

// The two ends of a pipe, closed with the object.
struct Pipe {
  Pipe() { EXPECT_EQ(0, ::pipe(fds)); }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) {
      ::close(fds[1]);
    }
  }
  // The write end is closed first; otherwise read would block once the pipe is drained instead of
  // returning 0 at end of file.
  std::string ReadAll() {
    ::close(fds[1]);
    // -1 tells the destructor this end is already closed.
    fds[1] = -1;
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  int fds[2] = {-1, -1};
};

TEST(TTerminalMessageBoxTest, ErrorsGoToTheErrorStreamAsOneLine) {
  Pipe info;
  Pipe error;
  TTerminalMessageBox box(info.fds[1], error.fds[1]);
  EXPECT_EQ(IDOK, box.MessageBox(u"Service installed successfully", u"Information",
                                 MB_OK | MB_ICONINFORMATION));
  // The \r\n inside the text comes out as a single space, keeping the entry on one line.
  EXPECT_EQ(IDOK, box.MessageBox(u"Service \"vazedaduze\" failed to install with error: \"System "
                                 u"Error.  Code: 1073.\r\nThe specified service already exists.\"",
                                 u"Error", MB_OK | MB_ICONERROR));
  // The newline also becomes a space and é is written as its two UTF-8 bytes; MB_TASKMODAL does
  // not change where the error goes.
  EXPECT_EQ(IDOK, box.MessageBox(u"two\nlines \u00e9", u"Application Error",
                                 MB_OK | MB_ICONERROR | MB_TASKMODAL));
  EXPECT_EQ("Information: Service installed successfully\n", info.ReadAll());
  EXPECT_EQ(
      "Error: Service \"vazedaduze\" failed to install with error: \"System Error.  Code: 1073. "
      "The specified service already exists.\"\n"
      "Application Error: two lines \xc3\xa9\n",
      error.ReadAll());
}

TEST(TTerminalMessageBoxTest, ClosedStreamReportsNoBox) {
  // With both descriptors closed nothing can be written, so 0 comes back instead of IDOK.
  TTerminalMessageBox box(-1, -1);
  EXPECT_EQ(0, box.MessageBox(u"text", u"Information", MB_ICONINFORMATION));
}

}  // namespace
}  // namespace hopgate
