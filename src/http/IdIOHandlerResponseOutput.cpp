#include "http/IdIOHandlerResponseOutput.hpp"

#include "stack/IdGlobal.hpp"

namespace hopgate {

namespace {

// The block being collected, reused by every answer the thread writes.
thread_local TBytes tBlock;

}  // namespace

void TIdIOHandlerResponseOutput::BeginBuffering() {
  buffering_ = true;
  tBlock.clear();
}

void TIdIOHandlerResponseOutput::PutLine(StringView line) {
  if (!buffering_) {
    handler_.PutLine(line);
    return;
  }
  if (handler_.DefaultEncoding() != weAscii) {
    AppendTextBytes(tBlock, line, handler_.DefaultEncoding());
    tBlock.push_back('\r');
    tBlock.push_back('\n');
    return;
  }
  // The usual encoding, with the line end, in one step.
  const size_t base = tBlock.size();
  tBlock.resize(base + line.size() + 2);
  uint8_t* out = tBlock.data() + base;
  for (size_t i = NarrowAsciiPrefix(line.data(), line.size(), out); i < line.size(); ++i) {
    out[i] = line[i] < 0x80 ? static_cast<uint8_t>(line[i]) : kAsciiSubstitute;
  }
  out[line.size()] = '\r';
  out[line.size() + 1] = '\n';
}

void TIdIOHandlerResponseOutput::PutText(StringView text) {
  if (!buffering_) {
    handler_.PutText(text);
    return;
  }
  AppendTextBytes(tBlock, text, handler_.DefaultEncoding());
}

void TIdIOHandlerResponseOutput::PutStream(TStream& stream) {
  if (!buffering_) {
    // A size of 0 is the handler's "whole stream from position 0".
    handler_.PutStream(stream, 0);
    return;
  }
  stream.SetPosition(0);
  const size_t base = tBlock.size();
  tBlock.resize(base + static_cast<size_t>(stream.Size()));
  const int64_t read = stream.Read(tBlock.data() + base, stream.Size());
  tBlock.resize(base + static_cast<size_t>(read > 0 ? read : 0));
}

void TIdIOHandlerResponseOutput::EndBuffering() {
  buffering_ = false;
  const TIdKeepSmall keep(tBlock);
  if (!tBlock.empty()) {
    handler_.PutBytes(tBlock);
  }
}

}  // namespace hopgate
