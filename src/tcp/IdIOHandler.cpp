#include "tcp/IdIOHandler.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace hopgate {

namespace {

// The default terminator as bytes, so that reading a line converts nothing.
constexpr uint8_t kLF[] = {'\n'};

int32_t ElapsedMs(const IClock& clock, int64_t startMs) {
  const int64_t ms = clock.NowMs() - startMs;
  return static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
}

// What is left of a limit of `timeout` ms started at `startMs` (-1: no limit).
int32_t RemainingMs(const IClock& clock, int32_t timeout, int64_t startMs) {
  if (timeout < 0) {
    return timeout;
  }
  return std::max(0, timeout - ElapsedMs(clock, startMs));
}

// One receive block per thread, reused by every connection the thread serves:
// a receive costs no allocation, and as the block is never cleared only the
// pages that data has reached are ever resident.
uint8_t* ReceiveBlock(int32_t size) {
  thread_local std::unique_ptr<uint8_t[]> block;
  thread_local int32_t blockSize = 0;
  if (blockSize != size) {
    block = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
    blockSize = size;
  }
  return block.get();
}

// Arrays per thread for the bytes of a line and of a flush on their way out,
// reused instead of a fresh array each time. A line's bytes may be flushed
// while they are written (with a threshold), so the two are apart.
thread_local TBytes tLineBytes;
thread_local TBytes tFlushBytes;

// Ends a work level however the scope is left.
class TWorkScope {
 public:
  TWorkScope(TIdComponent& component, TWorkMode mode, int64_t max)
      : component_(component), mode_(mode) {
    component_.BeginWork(mode_, max);
  }
  ~TWorkScope() { component_.EndWork(mode_); }
  TWorkScope(const TWorkScope&) = delete;
  TWorkScope& operator=(const TWorkScope&) = delete;

 private:
  TIdComponent& component_;
  TWorkMode mode_;
};

// Tells the handler's observer about one wait, however it ends.
class TObservedWait {
 public:
  explicit TObservedWait(IIdWaitObserver* observer) : observer_(observer) {
    if (observer_ != nullptr) {
      observer_->WaitBegins();
    }
  }
  ~TObservedWait() {
    if (observer_ != nullptr) {
      observer_->WaitEnds();
    }
  }
  TObservedWait(const TObservedWait&) = delete;
  TObservedWait& operator=(const TObservedWait&) = delete;

 private:
  IIdWaitObserver* observer_;
};

}  // namespace

TIdIOHandler::TIdIOHandler()
    : inBuffer_([this](TIdBuffer*, int32_t count) { DoWork(wmRead, count); }) {}

TIdIOHandler::~TIdIOHandler() = default;

void TIdIOHandler::PrepareHandler() {
  isOpen_ = false;
  closedByPeer_ = false;
  DropBuffered();
  inBuffer_.ClearAll();
  isOpen_ = true;
}

void TIdIOHandler::ShutHandler() {
  isOpen_ = false;
  DropBuffered();
}

bool TIdIOHandler::IsConnected() {
  VerifyOpen(false, false);
  return (!closedByPeer_ || inBuffer_.DataSize() > 0) && isOpen_;
}

void TIdIOHandler::SetDefaultEncoding(TIdWireEncoding encoding) {
  if (encoding == weDefault) {
    throw EIdNoEncodingSpecified();
  }
  defaultEncoding_ = encoding;
}

// --- Primitives ---------------------------------------------------------------

void TIdIOHandler::VerifyOpen(bool raise, bool ignoreBuffer) {
  bool disconnected;
  if (closedByPeer_) {
    if (SourceAvailable()) {
      ShutHandler();
      DoStatus(hsDisconnected);
    }
    disconnected = true;
  } else {
    disconnected = !SourceAvailable();
  }
  if (disconnected && (ignoreBuffer || inBuffer_.DataSize() == 0) && raise) {
    throw EIdConnClosedGracefully();
  }
}

int32_t TIdIOHandler::FillFromSocket(bool raiseIfDisconnected, int32_t timeout,
                                     bool raiseOnTimeout) {
  if (timeout == -1) {
    timeout = readTimeout_;
    if (timeout == -1 || timeout == 0) {
      timeout = -2;
    }
  }
  VerifyOpen(raiseIfDisconnected, false);
  if (!SourceAvailable()) {
    if (raiseIfDisconnected) {
      throw EIdNotConnected();
    }
    return 0;
  }
  const int32_t size = std::max(recvBufferSize_, 1);
  uint8_t* const block = ReceiveBlock(size);
  for (;;) {
    // Input that is there already is taken without a readability wait: a
    // request has mostly arrived by the time its connection's thread reads.
    int32_t count = kCannotTry;
    if (isOpen_ && SourceAvailable()) {
      count = TryReceiveInto(block, size);
    }
    if (count < 0) {
      // Nothing yet: a wait of 0 would only ask again what was just asked.
      if (count == kNothingYet && timeout == 0) {
        if (raiseOnTimeout) {
          throw EIdReadTimeout();
        }
        return -1;
      }
      bool readable;
      {
        // Only a limited wait reads the clock: one without a limit, or of 0,
        // has nothing to count.
        const int64_t waitStartMs = timeout > 0 ? clock_->NowMs() : 0;
        const TObservedWait observed(waitObserver_);
        readable = WaitForData(timeout);
        if (readable && timeout > 0 && clock_->NowMs() - waitStartMs >= timeout) {
          readable = false;
        }
      }
      if (!readable) {
        if (raiseOnTimeout) {
          throw EIdReadTimeout();
        }
        return -1;
      }
      count = 0;
      if (!isOpen_) {
        if (raiseIfDisconnected) {
          throw EIdNotConnected();
        }
      } else if (!SourceAvailable()) {
        throw EIdClosedSocket();
      } else {
        count = ReceiveInto(block, size);
      }
    }
    if (count > 0) {
      inBuffer_.Append(block, count);
      bytesReceived_ += count;
    }
    if (count == 0) {
      closedByPeer_ = true;
    }
    VerifyOpen(raiseIfDisconnected, false);
    if (count != 0) {
      return count;
    }
    if (!SourceAvailable()) {
      return 0;
    }
  }
}

bool TIdIOHandler::TrySendWhole(const TBytes& bytes) {
  VerifyOpen(true, true);
  const auto count = static_cast<int32_t>(bytes.size());
  const int32_t sent = TrySendFrom(bytes, 0, count);
  if (sent == count) {
    DoWork(wmWrite, sent);
    return true;
  }
  if (sent < 0) {
    return false;
  }
  throw EIdClosedSocket();
}

void TIdIOHandler::SendRaw(const TBytes& bytes, int32_t count, int32_t offset) {
  VerifyOpen(true, true);
  int32_t sent = 0;
  while (sent < count) {
    int32_t n = kCannotTry;
    if (waitObserver_ != nullptr) {
      // Tried without waiting first, so that a send that must wait for the
      // client to read is seen by the observer; one that need not costs
      // nothing more.
      n = TrySendFrom(bytes, offset + sent, count - sent);
    }
    if (n < 0) {
      const TObservedWait observed(n == kNothingYet ? waitObserver_ : nullptr);
      n = SendFrom(bytes, offset + sent, count - sent);
    }
    if (n == 0) {
      closedByPeer_ = true;
    }
    VerifyOpen(true, false);
    sent += std::max(n, 0);
    DoWork(wmWrite, n);
  }
}

// --- Reading --------------------------------------------------------------------

String TIdIOHandler::OverLongLine(int32_t maxLength, TIdWireEncoding encoding) {
  if (maxLineAction_ == maException) {
    throw EIdReadLnMaxLineLengthExceeded();
  }
  lastLineSplit_ = true;
  return inBuffer_.TakeText(maxLength, encoding);
}

String TIdIOHandler::ReadLine(StringView terminator, int32_t timeout, int32_t maxLength,
                              TIdWireEncoding encoding) {
  encoding = Resolve(encoding);
  if (maxLength < 0) {
    maxLength = maxLineLength_;
  }
  const bool lfTerminator = terminator.empty() || terminator == u"\n";
  TBytes customTerminator;
  if (!lfTerminator) {
    customTerminator = TextToBytes(terminator, encoding);
  }
  const uint8_t* term = lfTerminator ? kLF : customTerminator.data();
  const auto termLength = lfTerminator ? 1 : static_cast<int32_t>(customTerminator.size());

  lastLineSplit_ = false;
  lastLineTimedOut_ = false;
  int32_t found = -1;
  int32_t resume = 0;
  // Read when the first wait begins: a line that is buffered whole (the usual
  // case after the first receive) costs no clock reading.
  std::optional<int64_t> startMs;
  do {
    const int32_t size = inBuffer_.DataSize();
    if (size > 0) {
      found = size > resume ? inBuffer_.FindBytes(term, termLength, resume) : -1;
      // The next search starts where a terminator could still begin, so the
      // buffer is scanned once however slowly the line arrives.
      resume = std::max(0, size - (termLength - 1));
    }
    if (maxLength > 0 && found > maxLength) {
      return OverLongLine(maxLength, encoding);
    }
    if (found == -1) {
      if (maxLength > 0 && resume > maxLength) {
        return OverLongLine(maxLength, encoding);
      }
      VerifyOpen(true, true);
      // Each wait gets what is left of the line's limit, so a peer that
      // trickles bytes cannot stretch the limit.
      if (timeout >= 0 && !startMs) {
        startMs = clock_->NowMs();
      }
      lastLineTimedOut_ =
          FillFromSocket(true, timeout >= 0 ? RemainingMs(*clock_, timeout, *startMs) : timeout,
                         false) == -1;
      if (!lastLineTimedOut_ && timeout >= 0 && ElapsedMs(*clock_, *startMs) >= timeout) {
        lastLineTimedOut_ = true;
      }
      if (lastLineTimedOut_) {
        return String();
      }
    }
  } while (found < 0);

  // The line and its terminator leave together; only the line is converted, so
  // that in a multi-byte encoding the terminator can never end up in it.
  String line = BytesToText(inBuffer_.Data(), static_cast<size_t>(found), encoding);
  inBuffer_.Discard(found + termLength);
  if (lfTerminator && !line.empty() && line.back() == u'\r') {
    line.pop_back();
  }
  return line;
}

template <class Sink>
int32_t TIdIOHandler::ReadLinesInto(Sink&& sink, StringView delimiter, bool dotTransparency,
                                    TIdWireEncoding encoding, int32_t timeout) {
  int32_t count = 0;
  TWorkScope work(*this, wmRead, 0);
  const int64_t startMs = clock_->NowMs();
  for (;;) {
    String line = ReadLine(u"\n", RemainingMs(*clock_, timeout, startMs), -1, encoding);
    if (lastLineTimedOut_) {
      // A timed-out line reads as "", which would pass for the end of a block
      // delimited by an empty line.
      throw EIdReadTimeout();
    }
    if (line == delimiter) {
      break;
    }
    if (captureLimit_ > 0 && count > captureLimit_) {
      throw EIdMaxCaptureLineExceeded();
    }
    if (dotTransparency && line.starts_with(u"..")) {
      line.erase(0, 1);
    }
    ++count;
    sink(std::move(line));
  }
  return count;
}

int32_t TIdIOHandler::ReadLinesUntil(TStringList& destination, StringView delimiter,
                                     bool dotTransparency, TIdWireEncoding encoding,
                                     int32_t timeout) {
  return ReadLinesInto([&](String&& line) { destination.Add(std::move(line)); }, delimiter,
                       dotTransparency, encoding, timeout);
}

int32_t TIdIOHandler::ReadLinesUntil(TStream& destination, StringView delimiter,
                                     bool dotTransparency, TIdWireEncoding encoding,
                                     int32_t timeout) {
  const TIdWireEncoding streamEncoding = Resolve(encoding);
  return ReadLinesInto(
      [&](String&& line) {
        line += u"\r\n";
        const TBytes bytes = TextToBytes(line, streamEncoding);
        destination.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
      },
      delimiter, dotTransparency, encoding, timeout);
}

void TIdIOHandler::ReadExact(TBytes& destination, int32_t count, bool append) {
  if (count > 0) {
    // Bytes already buffered count: waiting for more than the caller asked for
    // would hang on a peer that has sent everything.
    while (inBuffer_.DataSize() < count) {
      if (FillFromSocket(false, -1, true) > 0 && inBuffer_.DataSize() >= count) {
        break;
      }
      VerifyOpen(true, true);
    }
    inBuffer_.TakeBytes(destination, count, append);
  } else if (count < 0) {
    FillFromSocket(false, -1, false);
    VerifyOpen(true, true);
    inBuffer_.TakeBytes(destination, -1, append);
  }
}

int64_t TIdIOHandler::ReadNetworkInteger(int size) {
  TBytes bytes;
  ReadExact(bytes, size);
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    value = (value << 8) | bytes[static_cast<size_t>(i)];
  }
  return size == 4 ? static_cast<int32_t>(static_cast<uint32_t>(value))
                   : static_cast<int64_t>(value);
}

void TIdIOHandler::ReadIntoStream(TStream& stream, int64_t size, bool readUntilClose) {
  if (size == -1 && !readUntilClose) {
    size = ReadNetworkInteger(largeSizes_ ? 8 : 4);
  }
  if (size >= 0) {
    stream.SetSize(stream.Position() + size);
  }
  int64_t remaining = readUntilClose ? std::numeric_limits<int64_t>::max() : size;

  // Cuts the stream at the last byte written however the read ends.
  struct TFinally {
    TStream& stream;
    ~TFinally() {
      const int64_t position = stream.Position();
      if (stream.Size() > position) {
        stream.SetSize(position);
      }
    }
  } cut{stream};
  TWorkScope work(*this, wmRead, readUntilClose ? 0 : size);

  if (inBuffer_.DataSize() > 0 && remaining > 0) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(remaining, inBuffer_.DataSize()));
    inBuffer_.TakeToStream(stream, n);
    remaining -= n;
  }
  TBytes chunkBytes;
  while (remaining > 0) {
    const auto chunk =
        static_cast<int32_t>(std::min<int64_t>(remaining, std::max(recvBufferSize_, 1)));
    chunkBytes.clear();
    try {
      ReadExact(chunkBytes, chunk);
    } catch (const std::exception& e) {
      // What did arrive is kept before the failure passes on.
      const int32_t partial = std::min(chunk, inBuffer_.DataSize());
      if (partial > 0) {
        inBuffer_.TakeToStream(stream, partial);
      }
      if (readUntilClose && dynamic_cast<const EIdConnClosedGracefully*>(&e) != nullptr) {
        return;
      }
      throw;
    }
    stream.Write(chunkBytes.data(), chunk);
    remaining -= chunk;
  }
}

// --- Writing ----------------------------------------------------------------------

void TIdIOHandler::PutBytes(const TBytes& bytes, int32_t count, int32_t offset) {
  const int32_t n = AvailableByteCount(bytes, count, offset);
  if (n <= 0) {
    return;
  }
  if (!buffering_) {
    SendRaw(bytes, n, offset);
    return;
  }
  outBuffer_.Append(bytes, n, offset);
  if (outThreshold_ > 0) {
    while (buffering_ && outBuffer_.DataSize() >= outThreshold_) {
      FlushBuffered(outThreshold_);
    }
  }
}

void TIdIOHandler::PutText(StringView text, TIdWireEncoding encoding) {
  if (text.empty()) {
    return;
  }
  PutBytes(TextToBytes(text, Resolve(encoding)));
}

void TIdIOHandler::PutLine(StringView text, TIdWireEncoding encoding) {
  // A header block is written line by line: a fresh array per line would cost
  // an allocation each.
  TBytes& bytes = tLineBytes;
  const TIdKeepSmall keep(bytes);
  bytes.clear();
  AppendTextBytes(bytes, text, Resolve(encoding));
  bytes.push_back('\r');
  bytes.push_back('\n');
  PutBytes(bytes);
}

void TIdIOHandler::PutNetworkInteger(uint64_t value, int size) {
  TBytes bytes(static_cast<size_t>(size));
  for (int i = size - 1; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  PutBytes(bytes);
}

void TIdIOHandler::PutStream(TStream& stream, int64_t size, bool writeSize) {
  if (size == 0) {
    stream.SetPosition(0);
    size = stream.Size();
  } else if (size < 0) {
    size = stream.Size() - stream.Position();
  }
  if (size > std::numeric_limits<int32_t>::max() && !largeSizes_) {
    throw EIdIOHandlerRequiresLargeStream();
  }
  if (writeSize) {
    PutNetworkInteger(static_cast<uint64_t>(size), largeSizes_ ? 8 : 4);
  }
  TWorkScope work(*this, wmWrite, size);
  TBytes chunk;
  while (size > 0) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(size, std::max(sendBufferSize_, 1)));
    chunk.resize(static_cast<size_t>(want));
    const int64_t got = stream.Read(chunk.data(), want);
    if (got <= 0) {
      throw EIdNoDataToRead();
    }
    PutBytes(chunk, static_cast<int32_t>(got));
    size -= got;
  }
}

void TIdIOHandler::BeginBuffering(int32_t threshold) {
  outBuffer_.ClearAll();
  buffering_ = true;
  outThreshold_ = threshold;
}

void TIdIOHandler::EndBuffering() {
  struct TFinally {
    TIdIOHandler& handler;
    ~TFinally() {
      handler.outBuffer_.ClearAll();
      handler.buffering_ = false;
    }
  } release{*this};
  FlushBuffered(-1);
}

void TIdIOHandler::FlushBuffered(int32_t count) {
  if (!buffering_ || outBuffer_.DataSize() == 0) {
    return;
  }
  // The array is reused, so it may be longer than what is taken.
  const int32_t n = count < 0 ? outBuffer_.DataSize() : count;
  TBytes& bytes = tFlushBytes;
  const TIdKeepSmall keep(bytes);
  outBuffer_.TakeBytes(bytes, n);
  SendRaw(bytes, n, 0);
}

void TIdIOHandler::DropBuffered() {
  if (buffering_) {
    outBuffer_.ClearAll();
  }
}

void TIdIOHandler::CancelBuffering() {
  DropBuffered();
  EndBuffering();
}

}  // namespace hopgate
