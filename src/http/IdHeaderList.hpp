#pragma once

// The header lines of one HTTP message and the name/value questions asked of
// them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

// A fixed set of distinct header names, sorted by length once (at compile time for a
// constant table), so that FindNames compares each line only with the names
// as long as its own. At most kMaxNames names, each shorter than
// kMaxLength and not empty; the names are not copied (the array must outlive
// the set).
class TIdHeaderNames {
 public:
  static constexpr int kMaxNames = 64;
  static constexpr size_t kMaxLength = 32;

  template <size_t N>
  constexpr explicit TIdHeaderNames(const StringView (&names)[N])
      : names_(names), count_(static_cast<int>(N)) {
    static_assert(N <= kMaxNames);
    for (size_t n = 0; n < N; ++n) {
      // A name outside the bounds stops a constant evaluation here.
      if (names[n].empty() || names[n].size() >= kMaxLength) {
        throw "header name out of bounds";
      }
      byLength_[names[n].size()] |= uint64_t{1} << n;
    }
  }

  int Count() const { return count_; }
  StringView operator[](int n) const { return names_[n]; }
  // The names of that length, bit n for name n.
  uint64_t OfLength(size_t length) const { return length < kMaxLength ? byLength_[length] : 0; }

 private:
  const StringView* names_;
  int count_;
  uint64_t byLength_[kMaxLength] = {};
};

// An ordered list of header lines (duplicates allowed, never sorted), stored
// exactly as received or built: a line is split into name and value only when
// it is looked up. A line that starts with a space or a tab is a continuation
// line; it belongs to the nearest line above it that is not one.
//
// The plain list operations (Count, [], Put, Add, Insert, Delete, Clear, Text,
// SetText) are those of TStringList. Belongs to one thread; no locking.
//
// Every lookup is linear in the total length of the list: a name is compared
// in place without copying lines, and unfolding appends to one buffer.
class TIdHeaderList : public TStringList {
 public:
  TIdHeaderList() = default;
  TIdHeaderList(const TIdHeaderList&) = delete;
  TIdHeaderList& operator=(const TIdHeaderList&) = delete;

  // Empties the list as TStringList::Clear does, keeping the room of a few
  // of its short lines for the lines PutValue makes next: a record that
  // rebuilds its lines for each message (an answer's) then makes them in
  // place. Inline: most lists a recycled record clears are empty.
  void Clear() {
    if (!Empty()) {
      KeepLinesAndClear();
    }
  }

  // Put between name and value when a line is built. Its part without
  // trailing blanks (":") ends the name when a line is read.
  String Separator = u": ";
  // LineValue joins continuation lines.
  bool Unfold = true;
  // PutValue wraps long lines and removes old continuation lines.
  bool Fold = true;
  // The width WrapLine keeps pieces within where it can.
  static constexpr int32_t kFoldWidthDefault = 78;
  int32_t FoldWidth = kFoldWidthDefault;

  // The text of the line before the first name separator, untrimmed and
  // case as written ("Host : x" has the name "Host "); empty when the line has
  // no separator or the index is outside the list.
  String LineName(int index) const;

  // Empty when the index is outside the list. Otherwise the text after the
  // name and its one separator character; with Unfold, each following
  // continuation line is joined with one space (both sides trimmed). The
  // result is trimmed of characters up to and including U+0020.
  String LineValue(int index) const;

  // Index of the first line (continuation lines included) whose LineName
  // equals `name` ignoring ASCII case; -1 when none.
  int FindName(StringView name) const;

  // For each of `count` names, the index FindName gives it, found in one pass
  // over the list: each line's name is located once, however many names are
  // asked for (a request record reads some twenty fields).
  void FindNames(const StringView* names, int count, int* indexes) const;

  // The same as FindNames above for a prepared set: indexes[n] for names[n].
  void FindNames(const TIdHeaderNames& names, int* indexes) const;

  // value := LineValue(index), reusing the room `value` already has (an
  // absent line, index -1, empties it).
  void AssignLineValue(int index, String& value) const;

  // LineValue(FindName(name)); empty when the name is absent.
  String ValueOf(StringView name) const;

  // Appends the LineValue of every line named `name` (ignoring case), in
  // list order, to `destination`. Does nothing when `destination` is null.
  void CollectAll(StringView name, TStringList* destination) const;

  // With a non-empty value: replaces the first line named `name` (or a new
  // line appended at the end) by name + Separator + value, spelled with the
  // letter case of `name`. With Fold, the old line's continuation lines are
  // deleted first and the new line is wrapped at FoldWidth into that place.
  // With an empty value: deletes the first line named `name` (and, with Fold,
  // its continuation lines); nothing happens when there is none.
  void PutValue(StringView name, StringView value);

  // Deletes the lines after `index` for as long as they are continuation
  // lines. An index outside the list deletes nothing.
  void DropContinuations(int index);

  // Breaks the text into pieces no wider than FoldWidth where it can, after a
  // space, tab or comma that is not inside a double-quoted part. Every piece
  // but the first starts with one space; trailing blanks of each piece are
  // removed. A part that offers no break stays whole, however wide. Linear in
  // the length of the text.
  TStringList WrapLine(StringView text) const;

 private:
  // Clear's work on a list with lines.
  void KeepLinesAndClear();
  static constexpr size_t kSpareLines = 8;
  static constexpr size_t kSpareLineRoom = 256;

  // An empty line with the room of a cleared one, if one is kept.
  String SpareLine();

  // Separator without its trailing blanks: what ends a name.
  StringView NameEnd() const;
  // Position of the name separator in the line, or npos.
  static size_t NameEndPos(StringView line, StringView nameEnd);
  // Inline: every lookup asks it of every line.
  static bool LineHasName(StringView line, StringView name, StringView nameEnd) {
    if (name.empty()) {
      const size_t p = NameEndPos(line, nameEnd);
      return p == StringView::npos || p == 0;
    }
    // The length and the first letter tell most lines apart before the whole
    // name is compared.
    if (nameEnd.empty() || line.size() < name.size() + nameEnd.size() ||
        UpCaseAscii(line[0]) != UpCaseAscii(name[0]) ||
        !SameText(line.substr(0, name.size()), name)) {
      return false;
    }
    // The name ends exactly where the first separator starts. Only the prefix
    // up to the end of that separator is searched, so a long line costs no
    // more than a short one.
    return line.substr(0, name.size() + nameEnd.size()).find(nameEnd) == name.size();
  }

  // Rooms of cleared lines (see Clear).
  std::vector<String> spare_;
};

// Whether a header line is a continuation line (starts with a space or a tab).
bool IsContinuationLine(StringView line);

}  // namespace hopgate
