#pragma once

// Streams, string lists and the event shape that the layers above share.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/SysUtils.hpp"

namespace hopgate {

// The root of objects that are passed as a Sender.
class TObject {
 public:
  virtual ~TObject() = default;
};

// A notification with its sender; empty means unassigned (it does nothing).
using TNotifyEvent = std::function<void(TObject* sender)>;

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A positioned sequence of bytes. Reads and writes move the position; a read
// returns how many bytes it delivered (fewer at the end), a write how many it
// took. Not thread-safe: a stream belongs to one thread.
class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position. Positions beyond the end are allowed; a write
  // there fills the gap with zeros.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size() const = 0;
  // Changes the size; the position is kept but not beyond the new end.
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
};

// A stream held in memory.
class TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t size) override;

  const std::vector<uint8_t>& Bytes() const { return data_; }
  void Clear();

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

// An ordered list of strings, duplicates allowed, with name=value access.
class TStringList {
 public:
  TStringList() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  const String& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
  const String& Strings(int index) const { return (*this)[index]; }
  void Put(int index, String text) { items_.at(static_cast<size_t>(index)) = std::move(text); }
  int Add(String text);
  void Insert(int index, String text);
  void Delete(int index);
  void Clear() { items_.clear(); }
  // Makes room for `capacity` lines at once, so that adding up to that many
  // allocates once instead of each time the list grows. Changes no content.
  void Reserve(int capacity) { items_.reserve(static_cast<size_t>(std::max(capacity, 0))); }
  // Index of the first string equal to the text (exact comparison), or -1.
  int IndexOf(StringView text) const;

  // The lines joined by CR LF, each line followed by CR LF.
  String Text() const;
  // Replaces the contents with the lines of the text, split at CR, LF or CR LF.
  void SetText(StringView text);

  // Name/value access through NameValueSeparator ("=" unless changed): the name
  // is the text before the first separator ("" without one).
  char16_t NameValueSeparator() const { return separator_; }
  void SetNameValueSeparator(char16_t separator) { separator_ = separator; }
  String Names(int index) const;
  String ValueFromIndex(int index) const;
  // Index of the first line whose name equals `name` ignoring ASCII case, or -1.
  int IndexOfName(StringView name) const;
  // The value of the first line with that name; empty when absent.
  String Values(StringView name) const;

  const std::vector<String>& Items() const { return items_; }
  // Hands the lines over as they are (the list is empty afterwards), and takes
  // lines in place of the list's: for a user that keeps their storage from
  // one list to the next.
  std::vector<String> TakeItems() { return std::exchange(items_, {}); }
  void SetItems(std::vector<String> items) { items_ = std::move(items); }

 private:
  std::vector<String> items_;
  char16_t separator_ = u'=';
};

}  // namespace hopgate
