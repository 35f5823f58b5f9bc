#pragma once

// A response output that records what a connection would have sent.

#include <string>
#include <vector>

#include "http/IdResponseOutput.hpp"
#include "stack/IdException.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate::testing {

// Records the calls made on it and the bytes that would have left: writes
// made while buffering are held back until EndBuffering sends them, as a
// connection's buffered writes are. With failOnPut >= 0 the write of that
// number (0-based, counting PutLine, PutText and PutStream) raises instead.
class TRecordingResponseOutput : public IIdResponseOutput {
 public:
  void BeginBuffering() override {
    calls.push_back("BeginBuffering");
    buffering_ = true;
    held_.clear();
  }
  void PutLine(StringView line) override {
    calls.push_back("PutLine");
    Write(String(line) + u"\r\n");
  }
  void PutText(StringView text) override {
    calls.push_back("PutText");
    Write(String(text));
  }
  void PutStream(TStream& stream) override {
    calls.push_back("PutStream");
    stream.SetPosition(0);
    Write(ReadTextFromStream(stream, -1, weByte));
  }
  void EndBuffering() override {
    calls.push_back("EndBuffering");
    wire += held_;
    held_.clear();
    buffering_ = false;
  }

  // The bytes sent so far, as text (one character per byte).
  std::string wire;
  std::vector<std::string> calls;
  int failOnPut = -1;

 private:
  void Write(const String& text) {
    if (puts_++ == failOnPut) {
      throw EIdException(u"write failed");
    }
    const TBytes bytes = TextToBytes(text, weAscii);
    (buffering_ ? held_ : wire).append(bytes.begin(), bytes.end());
  }

  bool buffering_ = false;
  std::string held_;
  int puts_ = 0;
};

}  // namespace hopgate::testing
