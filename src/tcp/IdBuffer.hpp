#pragma once

// The growable byte queue behind every connection: received blocks are
// appended at the tail, lines and blocks are taken from the head. Takes only
// move the head; the bytes are moved to the front when the head passes GrowBy
// or when the next append needs the room, and the storage shrinks only when
// more than GrowBy bytes would be free. The storage figures (StorageLength,
// Head) follow these rules exactly.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"
#include "stack/IdException.hpp"
#include "stack/IdGlobal.hpp"
#include "stack/IdStack.hpp"

namespace hopgate {

// A take of more bytes than the buffer holds. The message is "Not enough data
// in buffer." followed by " (count/DataSize)".
HOPGATE_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException);
// An append that would make DataSize exceed 2147483647 bytes.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdTooMuchDataInBuffer, EIdException, u"Too much data in buffer.");

// Not thread-safe: a buffer belongs to the one thread that runs its
// connection. A failed operation leaves the buffer unchanged. Holds a
// registered usage of the socket stack for its lifetime (construction raises
// what creating the stack raises).
class TIdBuffer {
 public:
  // Told after bytes leave through Discard (and so through every take), with
  // the count asked for.
  using TTakenEvent = std::function<void(TIdBuffer* sender, int32_t count)>;

  static constexpr int32_t kGrowBy = 2048;

  TIdBuffer();
  explicit TIdBuffer(TTakenEvent onTaken);
  ~TIdBuffer();
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  // Releases the storage; Head and DataSize become 0. OnTaken is not told.
  void ClearAll();

  // Appends `count` bytes of the source from `offset` (-1: to its end; the
  // count is clamped to what the source holds). Into an empty buffer the
  // storage becomes exactly those bytes; otherwise the live bytes move to the
  // front and the storage grows to DataSize + count + GrowBy when the free room
  // is too small. Raises EIdTooMuchDataInBuffer past 2147483647 bytes.
  void Append(const TBytes& source, int32_t count = -1, int32_t offset = 0);
  void Append(const uint8_t* data, int32_t count);

  // Moves `count` bytes (-1: all) from the head into `destination` and
  // discards them. With `append` they go after the destination's end;
  // otherwise to its start, the destination being enlarged (never shrunk) to
  // hold them. A count below 1 does nothing; more than DataSize raises
  // EIdNotEnoughDataInBuffer.
  void TakeBytes(TBytes& destination, int32_t count = -1, bool append = false);
  // Takes `count` bytes (-1: all) as text in the encoding (weDefault:
  // TextEncoding()). A count below 1 gives "" without touching the buffer.
  String TakeText(int32_t count = -1, TIdWireEncoding encoding = weDefault);
  // Compacts (shrinking allowed), then writes `count` bytes (-1: all) to the
  // stream and discards them.
  void TakeToStream(TStream& stream, int32_t count = -1);

  // Position, counted from the head, of the first occurrence at or after
  // `start`, or -1. An empty buffer gives -1 whatever the arguments; otherwise
  // an empty pattern raises EIdException "Buffer terminator must be
  // specified." and a start outside 0..DataSize-1 "Buffer start position is
  // invalid.".
  int32_t FindText(StringView text, int32_t start = 0, TIdWireEncoding encoding = weDefault);
  int32_t FindBytes(const TBytes& pattern, int32_t start = 0);
  int32_t FindBytes(const uint8_t* pattern, int32_t length, int32_t start);

  // Drops `count` bytes from the head (all of them, releasing the storage,
  // when count >= DataSize), compacting with shrinking once the head passes
  // GrowBy; then tells OnTaken the count asked for. A negative count does
  // nothing.
  void Discard(int32_t count);
  // Moves the live bytes to the front when the head is not there; then, with
  // mayShrink, shrinks the storage to DataSize + GrowBy when more than GrowBy
  // bytes would be free. Does nothing at all when the head is at 0.
  void Compact(bool mayShrink);
  // Makes room for at least `room` more bytes after the live ones without a
  // later Append having to move them: compacts, then grows the storage to
  // DataSize + room when the free room is smaller. For a reader that knows
  // more is coming than one append at a time would grow for.
  void Reserve(int32_t room);
  // Gives back the free room: compacts, then the storage becomes exactly the
  // live bytes (none at all when there are none). For a buffer that may wait
  // long between small arrivals, so that it holds its bytes and not the
  // slack of its last append.
  void Fit();

  int32_t DataSize() const { return dataSize_; }
  int32_t StorageLength() const { return storageLength_; }
  int32_t Head() const { return head_; }
  int32_t GrowBy() const { return growBy_; }
  // The live bytes; valid until the next change.
  const uint8_t* Data() const { return storage_.get() + head_; }
  // The same, to be changed in place by a reader that decodes what it has
  // received (Remove then drops what it no longer needs).
  uint8_t* MutableData() { return storage_.get() + head_; }
  // Drops `count` live bytes from `offset` on, moving the bytes after them
  // down; those before stay where they are. Nothing is taken, so OnTaken is
  // not told. Counts beyond the live bytes are cut to them.
  void Remove(int32_t offset, int32_t count);

  TIdWireEncoding TextEncoding() const { return textEncoding_; }
  void SetTextEncoding(TIdWireEncoding encoding) { textEncoding_ = encoding; }

  TTakenEvent OnTaken;

 private:
  // Reallocates the storage to exactly `length` bytes, keeping the live bytes
  // at index 0 (callers compact first).
  void SetStorageLength(int32_t length);
  [[noreturn]] void RaiseNotEnoughData(int32_t count) const;

  TIdStackUsage stackUsage_;
  std::unique_ptr<uint8_t[]> storage_;
  int32_t storageLength_ = 0;
  TIdWireEncoding textEncoding_ = weAscii;
  int32_t growBy_ = kGrowBy;
  int32_t head_ = 0;
  int32_t dataSize_ = 0;
};

}  // namespace hopgate
