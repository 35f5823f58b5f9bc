/*
 * Keeps received bytes in one heap block, seen as a window that starts at head_ and spans
 * dataSize_ bytes. Taking from the front only moves head_, and appending writes after the window.
 * Append into an empty buffer allocates exactly the incoming size. Otherwise it compacts the data
 * to the front and grows the block to the data plus the new bytes plus growBy_. Discard moves the
 * head, frees everything once all data is taken, compacts once head_ passes growBy_, and reports
 * each take to OnTaken.
 */
#include "tcp/IdBuffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace hopgate {

namespace {
// Every size and offset stays within int32_t.
constexpr int32_t kMaxDataSize = std::numeric_limits<int32_t>::max();
}

TIdBuffer::TIdBuffer() {
  ClearAll();
}

TIdBuffer::TIdBuffer(TTakenEvent onTaken) : OnTaken(std::move(onTaken)) {
  ClearAll();
}

TIdBuffer::~TIdBuffer() {
  ClearAll();
}

void TIdBuffer::ClearAll() {
  storage_.reset();
  storageLength_ = 0;
  head_ = 0;
  dataSize_ = 0;
}

// Copies the window to the start of a new block. Every caller passes at least dataSize_.
void TIdBuffer::SetStorageLength(int32_t length) {
  if (length == storageLength_) {
    return;
  }
  auto fresh = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(length));
  if (dataSize_ > 0) {
    std::memcpy(fresh.get(), storage_.get() + head_, static_cast<size_t>(dataSize_));
  }
  storage_ = std::move(fresh);
  storageLength_ = length;
  head_ = 0;
}

void TIdBuffer::Append(const TBytes& source, int32_t count, int32_t offset) {
  // A negative offset counts as 0, and a negative count means everything from the offset. Example:
  // a 10-byte source with offset 4 and count -1 appends 6 bytes.
  const int64_t available = static_cast<int64_t>(source.size()) - std::max(offset, 0);
  int64_t c = count >= 0 ? std::min<int64_t>(count, available) : available;
  if (c <= 0) {
    return;
  }
  Append(source.data() + std::max(offset, 0),
         static_cast<int32_t>(std::min<int64_t>(c, kMaxDataSize)));
}

void TIdBuffer::Append(const uint8_t* data, int32_t count) {
  if (count <= 0) {
    return;
  }
  // Written as a subtraction so the check cannot overflow itself. Example: with dataSize_ at the
  // maximum minus 5, appending 10 bytes throws.
  if (kMaxDataSize - count < dataSize_) {
    throw EIdTooMuchDataInBuffer();
  }
  if (dataSize_ == 0) {
    // An empty buffer takes exactly what arrives: most connections never hold
    // more than one block at a time.
    storage_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(count));
    storageLength_ = count;
    head_ = 0;
    std::memcpy(storage_.get(), data, static_cast<size_t>(count));
    dataSize_ = count;
    return;
  }
  // Moves the data to the front, so all free room lies at the end. No shrinking happens, because
  // the buffer is about to grow.
  Compact(false);
  if (storageLength_ - dataSize_ < count) {
    // Computed in 64 bits and capped, so data plus count plus growBy_ cannot wrap.
    const int64_t wanted = static_cast<int64_t>(dataSize_) + count + growBy_;
    SetStorageLength(static_cast<int32_t>(std::min<int64_t>(wanted, kMaxDataSize)));
  }
  std::memcpy(storage_.get() + dataSize_, data, static_cast<size_t>(count));
  dataSize_ += count;
}

void TIdBuffer::RaiseNotEnoughData(int32_t count) const {
  throw EIdNotEnoughDataInBuffer(String(u"Not enough data in buffer.") + u" (" + IntToStr(count) +
                                 u"/" + IntToStr(dataSize_) + u")");
}

void TIdBuffer::TakeBytes(TBytes& destination, int32_t count, bool append) {
  // A negative count means all data.
  const int32_t n = count < 0 ? dataSize_ : count;
  if (n < 1) {
    return;
  }
  if (n > dataSize_) {
    RaiseNotEnoughData(n);
  }
  size_t at = 0;
  // Without append, the bytes are written from index 0, and the rest of a longer destination keeps
  // its old bytes.
  if (append) {
    at = destination.size();
    destination.resize(at + static_cast<size_t>(n));
  } else if (destination.size() < static_cast<size_t>(n)) {
    destination.resize(static_cast<size_t>(n));
  }
  std::memcpy(destination.data() + at, storage_.get() + head_, static_cast<size_t>(n));
  Discard(n);
}

String TIdBuffer::TakeText(int32_t count, TIdWireEncoding encoding) {
  const int32_t n = count < 0 ? dataSize_ : count;
  if (n < 1) {
    return String();
  }
  if (n > dataSize_) {
    RaiseNotEnoughData(n);
  }
  // Converted straight from the storage: the same result as taking the bytes
  // into an array first, without the array.
  String text = BytesToText(storage_.get() + head_, static_cast<size_t>(n),
                            encoding == weDefault ? textEncoding_ : encoding);
  Discard(n);
  return text;
}

void TIdBuffer::TakeToStream(TStream& stream, int32_t count) {
  // Compacts first, which may shrink the storage. A count beyond the data raises even before the
  // check for an empty take.
  Compact(true);
  const int32_t n = count < 0 ? dataSize_ : count;
  if (n > dataSize_) {
    RaiseNotEnoughData(n);
  }
  if (n < 1) {
    return;
  }
  stream.Write(storage_.get() + head_, n);
  Discard(n);
}

int32_t TIdBuffer::FindText(StringView text, int32_t start, TIdWireEncoding encoding) {
  const TBytes pattern = TextToBytes(text, encoding == weDefault ? textEncoding_ : encoding);
  return FindBytes(pattern, start);
}

int32_t TIdBuffer::FindBytes(const TBytes& pattern, int32_t start) {
  return FindBytes(pattern.data(), static_cast<int32_t>(pattern.size()), start);
}

int32_t TIdBuffer::FindBytes(const uint8_t* pattern, int32_t length, int32_t start) {
  if (dataSize_ == 0) {
    return -1;
  }
  // An empty buffer returns -1 before the pattern or the start is checked.
  if (length <= 0) {
    throw EIdException(u"Buffer terminator must be specified.");
  }
  if (start < 0 || start > dataSize_ - 1) {
    throw EIdException(u"Buffer start position is invalid.");
  }
  const uint8_t* base = storage_.get() + head_;
  // Example: with 10 bytes and a 2-byte pattern, the last possible start is offset 8.
  const uint8_t* last = base + dataSize_ - length;  // the last place a match can begin
  const uint8_t* p = base + start;
  while (p <= last) {
    // The first byte located with memchr, the rest compared in place: still one
    // left-to-right pass, but a line of 16 KiB costs a few vector steps.
    p = static_cast<const uint8_t*>(std::memchr(p, pattern[0], static_cast<size_t>(last - p + 1)));
    if (p == nullptr) {
      return -1;
    }
    if (std::memcmp(p + 1, pattern + 1, static_cast<size_t>(length - 1)) == 0) {
      // The result is an offset from the head, not from the storage.
      return static_cast<int32_t>(p - base);
    }
    ++p;
  }
  return -1;
}

void TIdBuffer::Discard(int32_t count) {
  // A negative count discards nothing and does not call OnTaken.
  if (count < 0) {
    return;
  }
  if (count >= dataSize_) {
    ClearAll();
  } else {
    head_ += count;
    dataSize_ -= count;
    if (head_ > growBy_) {
      Compact(true);
    }
  }
  // Called with the count as requested, even when it exceeded the data.
  if (OnTaken) {
    OnTaken(this, count);
  }
}

void TIdBuffer::Remove(int32_t offset, int32_t count) {
  // Out-of-range arguments shorten or cancel the removal. Example: with 10 bytes, offset 8 and
  // count 5 remove 2 bytes.
  offset = std::clamp(offset, 0, dataSize_);
  count = std::clamp(count, 0, dataSize_ - offset);
  if (count == 0) {
    return;
  }
  uint8_t* data = MutableData();
  std::memmove(data + offset, data + offset + count,
               static_cast<size_t>(dataSize_ - offset - count));
  dataSize_ -= count;
}

void TIdBuffer::Reserve(int32_t room) {
  if (room <= 0) {
    return;
  }
  Compact(false);
  // Reserve grows to exactly the data plus room, without growBy_.
  if (storageLength_ - dataSize_ < room) {
    SetStorageLength(static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(dataSize_) + room, kMaxDataSize)));
  }
}

void TIdBuffer::Fit() {
  // An empty buffer releases its storage entirely.
  if (dataSize_ == 0) {
    storage_.reset();
    storageLength_ = 0;
    head_ = 0;
    return;
  }
  Compact(false);
  SetStorageLength(dataSize_);
}

void TIdBuffer::Compact(bool mayShrink) {
  // With the data already at the front, nothing happens, even when mayShrink is set.
  if (head_ == 0) {
    return;
  }
  if (dataSize_ > 0) {
    std::memmove(storage_.get(), storage_.get() + head_, static_cast<size_t>(dataSize_));
  }
  head_ = 0;
  // Shrinks only when the free room exceeds growBy_, and leaves growBy_ bytes of room.
  if (mayShrink && storageLength_ - dataSize_ > growBy_) {
    SetStorageLength(dataSize_ + growBy_);
  }
}

}  // namespace hopgate
