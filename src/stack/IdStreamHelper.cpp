/*
 * Moves bytes between a TStream and a TBytes array: each function clamps the count to what the
 * stream or the array holds, then makes a single Read or Write call and returns what that call
 * reports.
 */
#include "stack/IdStreamHelper.hpp"

#include <cassert>

namespace hopgate {

int64_t TIdStreamHelper::ReadBytesFromStream(TStream& stream, TBytes& bytes, int64_t count,
                                             int index) {
  assert(index >= 0);
  if (count < 0) {
    count = stream.Size() - stream.Position();
  }
  if (count <= 0) {
    return 0;
  }
  // The array only grows. With 10 bytes, index 8 and count 4, it becomes 12 bytes long.
  const size_t needed = static_cast<size_t>(index) + static_cast<size_t>(count);
  if (bytes.size() < needed) {
    bytes.resize(needed);
  }
  return stream.Read(bytes.data() + index, count);
}

int64_t TIdStreamHelper::WriteBytesToStream(TStream& stream, const TBytes& bytes, int64_t count,
                                            int index) {
  assert(index >= 0);
  int64_t n = static_cast<int64_t>(bytes.size()) - index;
  if (count >= 0 && count < n) {
    n = count;
  }
  if (n <= 0) {
    return 0;
  }
  return stream.Write(bytes.data() + index, n);
}

}  // namespace hopgate
