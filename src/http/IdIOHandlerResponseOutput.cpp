#include "http/IdIOHandlerResponseOutput.hpp"

namespace hopgate {

void TIdIOHandlerResponseOutput::BeginBuffering() {
  handler_.BeginBuffering();
}

void TIdIOHandlerResponseOutput::PutLine(StringView line) {
  handler_.PutLine(line);
}

void TIdIOHandlerResponseOutput::PutText(StringView text) {
  handler_.PutText(text);
}

void TIdIOHandlerResponseOutput::PutStream(TStream& stream) {
  // A size of 0 is the handler's "whole stream from position 0".
  handler_.PutStream(stream, 0);
}

void TIdIOHandlerResponseOutput::EndBuffering() {
  handler_.EndBuffering();
}

}  // namespace hopgate
