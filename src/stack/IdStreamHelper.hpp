#pragma once

// Moving bytes between a stream and a byte array.

#include <cstdint>

#include "platform/Classes.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate {

// The two stream operations of the network library, as class operations.
// Re-entrant; the stream and the array belong to the calling thread.
class TIdStreamHelper {
 public:
  TIdStreamHelper() = delete;

  // Reads up to `count` bytes (the stream's size minus its position for a
  // negative count) into `bytes` from `index`, growing the array to
  // index + count when it is shorter (it is never shrunk). A count of 0, or
  // nothing left in the stream, returns 0 without touching the array. Returns
  // what the stream's Read delivered, which may be less than asked.
  // Precondition: index >= 0.
  static int64_t ReadBytesFromStream(TStream& stream, TBytes& bytes, int64_t count = -1,
                                     int index = 0);

  // Writes the bytes of `bytes` from `index`: all that remain for a negative
  // count, otherwise at most `count` (AvailableByteCount). Writes nothing and
  // returns 0 when no byte is available. Returns what the stream's Write took.
  // Precondition: index >= 0.
  static int64_t WriteBytesToStream(TStream& stream, const TBytes& bytes, int64_t count = -1,
                                    int index = 0);
};

}  // namespace hopgate
