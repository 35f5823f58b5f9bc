#include "http/IdHeaderList.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "stack/IdGlobal.hpp"

namespace hopgate {

namespace {

bool IsBlank(char16_t c) {
  return c <= u' ';
}

// Trims `value` in place. Only trailing blanks can be long here (leading ones
// exist only while the value is one blank or empty), so repeated calls while
// unfolding stay linear.
void TrimInPlace(String& value) {
  while (!value.empty() && IsBlank(value.back())) {
    value.pop_back();
  }
  size_t b = 0;
  while (b < value.size() && IsBlank(value[b])) {
    ++b;
  }
  if (b > 0) {
    value.erase(0, b);
  }
}

}  // namespace

bool IsContinuationLine(StringView line) {
  return !line.empty() && (line[0] == u' ' || line[0] == u'\t');
}

StringView TIdHeaderList::NameEnd() const {
  // The separator without its trailing blanks (the characters TrimRight
  // drops), as a view: asked for on every lookup.
  StringView end = Separator;
  while (!end.empty() && end.back() <= u' ') {
    end.remove_suffix(1);
  }
  return end;
}

size_t TIdHeaderList::NameEndPos(StringView line, StringView nameEnd) {
  // A separator made only of blanks has no name end: no line has a name.
  if (nameEnd.empty()) {
    return StringView::npos;
  }
  if (nameEnd.size() == 1) {
    // The usual ":".
    const size_t at = FindCodeUnit(line.data(), line.size(), nameEnd[0]);
    return at == line.size() ? StringView::npos : at;
  }
  return line.find(nameEnd);
}

String TIdHeaderList::LineName(int index) const {
  if (index < 0 || index >= Count()) {
    return String();
  }
  const String& line = (*this)[index];
  const size_t p = NameEndPos(line, NameEnd());
  return p == StringView::npos ? String() : line.substr(0, p);
}

String TIdHeaderList::LineValue(int index) const {
  if (index < 0 || index >= Count()) {
    return String();
  }
  const String& line = (*this)[index];
  // The length of LineName, without making it.
  const size_t nameEnd = NameEndPos(line, NameEnd());
  const size_t nameLength = nameEnd == StringView::npos ? 0 : nameEnd;
  String value = nameLength + 1 < line.size() ? line.substr(nameLength + 1) : String();
  if (Unfold) {
    for (int i = index + 1; i < Count() && IsContinuationLine((*this)[i]); ++i) {
      TrimInPlace(value);
      value += u' ';
      const StringView piece = TrimView((*this)[i]);
      value.append(piece.data(), piece.size());
    }
  }
  TrimInPlace(value);
  return value;
}

int TIdHeaderList::FindName(StringView name) const {
  const StringView nameEnd = NameEnd();
  const std::vector<String>& lines = Items();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (LineHasName(lines[i], name, nameEnd)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TIdHeaderList::FindNames(const StringView* names, int count, int* indexes) const {
  std::fill(indexes, indexes + count, -1);
  const StringView nameEnd = NameEnd();
  // The names sorted by length into bit masks, so that a line is compared
  // only with the names as long as its own (a usual lookup asks for a few
  // dozen names on a handful of lines). Names that do not fit the masks are
  // compared one by one.
  constexpr int kMaskedNames = 64;
  constexpr size_t kMaskedLength = 32;
  uint64_t byLength[kMaskedLength] = {};
  uint64_t unfound = 0;
  bool others = false;
  for (int n = 0; n < count; ++n) {
    if (n < kMaskedNames && names[n].size() < kMaskedLength) {
      byLength[names[n].size()] |= uint64_t{1} << n;
      unfound |= uint64_t{1} << n;
    } else {
      others = true;
    }
  }
  for (int i = 0; i < Count() && (unfound != 0 || others); ++i) {
    const StringView line = (*this)[i];
    // LineHasName holds exactly when the first separator of the line stands
    // right after the name (or, for the empty name, when there is none or it
    // starts the line).
    const size_t p = NameEndPos(line, nameEnd);
    const size_t length = p == StringView::npos ? 0 : p;
    const auto matches = [&](StringView name) {
      return name.empty() ? (p == StringView::npos || p == 0)
                          : (p == name.size() && UpCaseAscii(name[0]) == UpCaseAscii(line[0]) &&
                             TextEqualsCI(line.substr(0, p), name));
    };
    if (length < kMaskedLength) {
      for (uint64_t candidates = byLength[length] & unfound; candidates != 0;
           candidates &= candidates - 1) {
        const int n = std::countr_zero(candidates);
        if (matches(names[n])) {
          indexes[n] = i;
          unfound &= ~(uint64_t{1} << n);
        }
      }
    }
    if (others) {
      others = false;
      for (int n = 0; n < count; ++n) {
        if (n < kMaskedNames && names[n].size() < kMaskedLength) {
          continue;
        }
        if (indexes[n] < 0 && matches(names[n])) {
          indexes[n] = i;
        }
        others = others || indexes[n] < 0;
      }
    }
  }
}

void TIdHeaderList::FindNames(const TIdHeaderNames& names, int* indexes) const {
  std::fill(indexes, indexes + names.Count(), -1);
  const StringView nameEnd = NameEnd();
  uint64_t unfound = names.Count() >= TIdHeaderNames::kMaxNames
                         ? ~uint64_t{0}
                         : (uint64_t{1} << names.Count()) - 1;
  // No name is empty, so a line without a name end has none of them.
  for (int i = 0; i < Count() && unfound != 0; ++i) {
    const StringView line = (*this)[i];
    const size_t p = NameEndPos(line, nameEnd);
    if (p == StringView::npos) {
      continue;
    }
    for (uint64_t candidates = names.OfLength(p) & unfound; candidates != 0;
         candidates &= candidates - 1) {
      const int n = std::countr_zero(candidates);
      const StringView name = names[n];
      if (UpCaseAscii(name[0]) == UpCaseAscii(line[0]) && SameText(line.substr(0, p), name)) {
        indexes[n] = i;
        unfound &= ~(uint64_t{1} << n);
      }
    }
  }
}

void TIdHeaderList::AssignLineValue(int index, String& value) const {
  if (index < 0 || index >= Count()) {
    value.clear();
    return;
  }
  if (Unfold && index + 1 < Count() && IsContinuationLine((*this)[index + 1])) {
    value = LineValue(index);
    return;
  }
  // LineValue without its copies: the text after the name and one separator
  // character, trimmed of code units up to U+0020 on both sides.
  const StringView line = (*this)[index];
  const size_t nameEnd = NameEndPos(line, NameEnd());
  const size_t nameLength = nameEnd == StringView::npos ? 0 : nameEnd;
  StringView rest = nameLength + 1 < line.size() ? line.substr(nameLength + 1) : StringView();
  while (!rest.empty() && IsBlank(rest.back())) {
    rest.remove_suffix(1);
  }
  while (!rest.empty() && IsBlank(rest.front())) {
    rest.remove_prefix(1);
  }
  value.assign(rest);
}

String TIdHeaderList::ValueOf(StringView name) const {
  return LineValue(FindName(name));
}

void TIdHeaderList::CollectAll(StringView name, TStringList* destination) const {
  if (destination == nullptr) {
    return;
  }
  const StringView nameEnd = NameEnd();
  const std::vector<String>& lines = Items();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (LineHasName(lines[i], name, nameEnd)) {
      destination->Add(LineValue(static_cast<int>(i)));
    }
  }
}

void TIdHeaderList::KeepLinesAndClear() {
  std::vector<String> lines = TakeItems();
  for (String& line : lines) {
    if (spare_.size() >= kSpareLines) {
      break;
    }
    if (line.capacity() <= kSpareLineRoom) {
      if (spare_.capacity() == 0) {
        spare_.reserve(kSpareLines);
      }
      spare_.push_back(std::move(line));
    }
  }
  // The list's own room stays too.
  lines.clear();
  SetItems(std::move(lines));
}

String TIdHeaderList::SpareLine() {
  if (spare_.empty()) {
    return String();
  }
  String line = std::move(spare_.back());
  spare_.pop_back();
  line.clear();
  return line;
}

void TIdHeaderList::PutValue(StringView name, StringView value) {
  int index = FindName(name);
  if (value.empty()) {
    if (index >= 0) {
      if (Fold) {
        DropContinuations(index);
      }
      Delete(index);
    }
    return;
  }
  String line = SpareLine();
  line.reserve(name.size() + Separator.size() + value.size());
  line.append(name);
  line.append(Separator);
  line.append(value);
  if (index < 0) {
    if (!Fold) {
      Add(std::move(line));
      return;
    }
    index = Add(String());
  }
  if (!Fold) {
    Put(index, std::move(line));
    return;
  }
  DropContinuations(index);
  const TStringList pieces = WrapLine(line);
  if (pieces.Empty()) {
    Put(index, std::move(line));
    return;
  }
  Put(index, pieces[0]);
  for (int i = 1; i < pieces.Count(); ++i) {
    Insert(index + i, pieces[i]);
  }
}

void TIdHeaderList::DropContinuations(int index) {
  if (index < 0 || index >= Count()) {
    return;
  }
  int end = index + 1;
  while (end < Count() && IsContinuationLine((*this)[end])) {
    ++end;
  }
  const int dropped = end - index - 1;
  if (dropped == 0) {
    return;
  }
  if (dropped == 1) {
    Delete(index + 1);
    return;
  }
  // One pass over the list: deleting line by line would move the tail once
  // per dropped line.
  std::vector<String> kept;
  kept.reserve(static_cast<size_t>(Count() - dropped));
  for (int i = 0; i < Count(); ++i) {
    if (i <= index || i >= end) {
      kept.push_back((*this)[i]);
    }
  }
  Clear();
  for (String& line : kept) {
    Add(std::move(line));
  }
}

TStringList TIdHeaderList::WrapLine(StringView text) const {
  TStringList pieces;
  const size_t width = FoldWidth > 0 ? static_cast<size_t>(FoldWidth) : 1;
  size_t start = 0;
  while (start < text.size()) {
    // Every piece after the first carries one leading space.
    const size_t prefix = pieces.Empty() ? 0 : 1;
    size_t breakAt = 0;  // end of the last candidate piece (after its break character)
    bool quoted = false;
    size_t i = start;
    for (; i < text.size(); ++i) {
      const char16_t c = text[i];
      if (c == u'"') {
        quoted = !quoted;
      } else if (!quoted && (c == u' ' || c == u'\t' || c == u',')) {
        // Past the width: break at the last candidate when there is one, or
        // at this first one.
        if (prefix + (i + 1 - start) > width) {
          breakAt = breakAt != 0 ? breakAt : i + 1;
          break;
        }
        breakAt = i + 1;
      }
      if (prefix + (i + 1 - start) > width && breakAt != 0) {
        break;
      }
    }
    const size_t end = i >= text.size() ? text.size() : breakAt;
    String piece = prefix ? String(u" ") : String();
    piece.append(TrimRight(text.substr(start, end - start)));
    pieces.Add(std::move(piece));
    start = end;
    while (start < text.size() && (text[start] == u' ' || text[start] == u'\t')) {
      ++start;
    }
  }
  return pieces;
}

}  // namespace hopgate
