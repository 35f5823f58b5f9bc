/*
 * Implements the in-memory byte stream and the string list. TMemoryStream keeps its bytes in a
 * vector, with a separate position that reads, writes and seeks move; only writes and SetSize
 * change the vector's length. TStringList stores its lines in a vector and adds CR LF joining and
 * splitting on top. Its name=value lookups cut each line at the first separator character; Values
 * is IndexOfName followed by ValueFromIndex.
 */
#include "platform/Classes.hpp"

#include <algorithm>
#include <cstring>

namespace hopgate {

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // The position may lie past the end after a seek, so this can be negative. For example, size 10
  // with position 12 gives -2, and the read returns 0.
  const int64_t available = Size() - position_;
  const int64_t n = std::min(count, available);
  if (n <= 0) {
    return 0;
  }
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) {
    return 0;
  }
  // Writing past the end grows the vector, and the new bytes before the position are zero. For
  // example, size 4, position 6 and a write of 2 resize to 8, with bytes 4 and 5 zero.
  const int64_t end = position_ + count;
  if (end > Size()) {
    data_.resize(static_cast<size_t>(end));
  }
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      base = 0;
      break;
    case TSeekOrigin::soCurrent:
      base = position_;
      break;
    case TSeekOrigin::soEnd:
      base = Size();
      break;
  }
  const int64_t target = base + offset;
  // A negative target is clamped to 0, so Seek(-5, soBeginning) gives 0. A target past the end is
  // kept.
  position_ = target < 0 ? 0 : target;
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  // A negative size counts as 0.
  data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  if (position_ > Size()) {
    position_ = Size();
  }
}

void TMemoryStream::Clear() {
  data_.clear();
  // Unlike SetSize(0), this also asks the vector to give back its storage.
  data_.shrink_to_fit();
  position_ = 0;
}

int TStringList::Add(String text) {
  items_.push_back(std::move(text));
  return Count() - 1;
}

void TStringList::Insert(int index, String text) {
  // An out-of-range index inserts at the nearest end: Insert(99, s) on 3 lines appends, and
  // Insert(-1, s) prepends.
  items_.insert(items_.begin() + std::clamp(index, 0, Count()), std::move(text));
}

void TStringList::Delete(int index) {
  if (index >= 0 && index < Count()) {
    items_.erase(items_.begin() + index);
  }
}

int TStringList::IndexOf(StringView text) const {
  for (int i = 0; i < Count(); ++i) {
    if (items_[static_cast<size_t>(i)] == text) {
      return i;
    }
  }
  return -1;
}

String TStringList::Text() const {
  String out;
  for (const String& line : items_) {
    out += line;
    out += u"\r\n";
  }
  return out;
}

void TStringList::SetText(StringView text) {
  items_.clear();
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      // A break ends the current line, so "a\n\nb" gives "a", "", "b". A trailing break adds no
      // empty line, so Text() followed by SetText() gives back the same lines.
      items_.emplace_back(text.substr(start, i - start));
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
        ++i;
      }
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // Text after the last break, or text with no break at all, becomes the final line.
  if (start < text.size()) {
    items_.emplace_back(text.substr(start));
  }
}

String TStringList::Names(int index) const {
  // operator[] goes through at(), so a bad index throws std::out_of_range.
  const String& line = (*this)[index];
  const size_t p = line.find(separator_);
  return p == String::npos ? String() : line.substr(0, p);
}

String TStringList::ValueFromIndex(int index) const {
  const String& line = (*this)[index];
  const size_t p = line.find(separator_);
  // Only the first separator splits the line, so "a=b=c" has name "a" and value "b=c".
  return p == String::npos ? String() : line.substr(p + 1);
}

int TStringList::IndexOfName(StringView name) const {
  for (int i = 0; i < Count(); ++i) {
    const String& line = items_[static_cast<size_t>(i)];
    const size_t p = line.find(separator_);
    // The length test rejects most lines before any case conversion. A line that starts with the
    // separator has name "" and matches an empty name.
    if (p != String::npos && p == name.size() &&
        UpperCase(StringView(line).substr(0, p)) == UpperCase(name)) {
      return i;
    }
  }
  return -1;
}

String TStringList::Values(StringView name) const {
  const int i = IndexOfName(name);
  return i < 0 ? String() : ValueFromIndex(i);
}

}  // namespace hopgate
