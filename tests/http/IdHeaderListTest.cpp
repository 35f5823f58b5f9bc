/*
 * Checks TIdHeaderList, a list of lines made of a name, the Separator and a value. Names match
 * without regard to case. Lines starting with a blank or tab continue the line above and, while
 * Unfold is set, are joined into its value. PutValue replaces, appends or removes a field,
 * wrapping long values at FoldWidth when Fold is set. The batch lookup FindNames and the in-place
 * AssignLineValue are checked against the one-by-one FindName and LineValue.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <vector>

#include "http/IdHeaderList.hpp"

namespace hopgate {
namespace {

// Adds each line as written, without splitting or trimming.
void Fill(TIdHeaderList& list, std::initializer_list<const char16_t*> lines) {
  for (const char16_t* line : lines) {
    list.Add(line);
  }
}

// With the default separator a bare ':' ends a name, and the name keeps any blank before the ':'.
// Values lose blanks at both ends, a line with no separator has no name, and the first of several
// matching lines wins.
TEST(TIdHeaderListTest, LooksUpNamesAndUnfoldsContinuationLines) {
  TIdHeaderList list;
  Fill(list, {u"Accept: a", u"X-Long: one", u" two", u"\ttwo-b", u"Host:alpha", u"Empty:",
              u"Spaced : x", u"noseparator", u"host: second", u"Trail:  padded  "});
  const struct {
    const char16_t* name;
    const char16_t* value;
    int index;
  } cases[] = {
      {u"x-long", u"one two two-b", 1},
      {u"Accept", u"a", 0},
      {u"HOST", u"alpha", 4},  // the first of two lines wins; no blank needed after ":"
      {u"Empty", u"", 5},
      {u"Spaced", u"", -1},  // "Spaced " with its blank is another name
      {u"Spaced ", u"x", 6},
      {u"Trail", u"padded", 9},
      {u"Missing", u"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    EXPECT_EQ(c.value, list.ValueOf(c.name));
    EXPECT_EQ(c.index, list.FindName(c.name));
  }
  EXPECT_EQ(u"Spaced ", list.LineName(6));
  // noseparator has no name.
  EXPECT_EQ(u"", list.LineName(7));
  // Indexes outside the list give an empty value.
  EXPECT_EQ(u"", list.LineValue(-1));
  EXPECT_EQ(u"", list.LineValue(list.Count()));

  // With Unfold off, only the named line's own text counts.
  list.Unfold = false;
  EXPECT_EQ(u"one", list.ValueOf(u"X-Long"));
}

// A continuation after an empty value adds no leading blank, and blank-only continuations add
// nothing. One at the top of the list belongs to no field.
TEST(TIdHeaderListTest, ContinuationEdgesBelongToTheLineAbove) {
  const struct {
    std::initializer_list<const char16_t*> lines;
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      // A continuation right after the first line, and one after an empty value.
      {{u"A: 1", u"  2", u"B: x"}, u"A", u"1 2"},
      {{u"A:", u" only"}, u"A", u"only"},
      {{u"A:", u" ", u"\t", u" z"}, u"A", u"z"},
      // A continuation line at the very top has no owner and no name.
      {{u" lost", u"A: 1"}, u"A", u"1"},
  };
  for (const auto& c : cases) {
    TIdHeaderList list;
    Fill(list, c.lines);
    // Prints the whole list when a case fails.
    EXPECT_EQ(c.value, list.ValueOf(c.name)) << ToUtf8(list.Text());
  }
}

TEST(TIdHeaderListTest, EmptyListAndMissingDestinationAreHarmless) {
  TIdHeaderList list;
  EXPECT_EQ(u"", list.ValueOf(u"Host"));
  EXPECT_EQ(-1, list.FindName(u"Host"));
  Fill(list, {u"Cookie: a"});
  // A null destination and out-of-range indexes are ignored: nothing raises and the line count
  // stays 1.
  list.CollectAll(u"Cookie", nullptr);
  list.DropContinuations(5);
  list.DropContinuations(-1);
  EXPECT_EQ(1, list.Count());
}

// DropContinuations(i) removes the blank- or tab-led lines right after line i and stops at the
// next named line. Tracing: index 2 is B, so c2 to c4 go and five lines remain; index 0 then drops
// c1, leaving four with c5 still under C.
TEST(TIdHeaderListTest, DropContinuationsRemovesOnlyTheRunAfterTheLine) {
  TIdHeaderList list;
  Fill(list, {u"A: 1", u" c1", u"B: 2", u" c2", u"\tc3", u" c4", u"C: 3", u" c5"});
  list.DropContinuations(2);
  EXPECT_EQ(u"A: 1\r\n c1\r\nB: 2\r\nC: 3\r\n c5\r\n", list.Text());
  list.DropContinuations(0);
  EXPECT_EQ(u"A: 1\r\nB: 2\r\nC: 3\r\n c5\r\n", list.Text());
  list.DropContinuations(1);  // nothing follows B
  EXPECT_EQ(4, list.Count());
}

// CollectAll adds the unfolded value of each matching line in list order, one entry per line.
TEST(TIdHeaderListTest, CollectAllReturnsEveryLineInOrder) {
  TIdHeaderList list;
  Fill(list, {u"Cookie: a=1", u"Other: x", u"cookie: b=2;", u"  c=3", u"COOKIE:d"});
  TStringList values;
  list.CollectAll(u"Cookie", &values);
  ASSERT_EQ(3, values.Count());
  EXPECT_EQ(u"a=1", values[0]);
  EXPECT_EQ(u"b=2; c=3", values[1]);
  EXPECT_EQ(u"d", values[2]);
}

// Without Fold, PutValue rewrites a field in place using the given spelling of the name and
// appends an unknown name at the end. An empty value removes only the named line and leaves its
// continuation behind.
TEST(TIdHeaderListTest, PutValueWithoutFoldReplacesInPlaceAndRemoves) {
  TIdHeaderList list;
  list.Fold = false;
  Fill(list, {u"Server: s", u"location: b", u" cont", u"Other: o"});
  list.PutValue(u"Location", u"a");
  ASSERT_EQ(4, list.Count());
  EXPECT_EQ(u"Location: a", list[1]);
  EXPECT_EQ(u" cont", list[2]);  // continuations stay without Fold

  list.PutValue(u"New", u"n");
  EXPECT_EQ(u"New: n", list[4]);

  list.PutValue(u"Location", u"");
  EXPECT_EQ(-1, list.FindName(u"Location"));
  EXPECT_EQ(u"Server: s\r\n cont\r\nOther: o\r\nNew: n\r\n", list.Text());

  // An empty value for a missing name changes nothing.
  list.PutValue(u"Absent", u"");
  EXPECT_EQ(4, list.Count());
}

// With Fold on, the old value's continuations are removed and the new line is wrapped at
// FoldWidth. A: alpha, beta, is 15 units, and adding the next word with its blank would reach 22,
// past 20.
TEST(TIdHeaderListTest, PutValueWithFoldDropsOldContinuationsAndWraps) {
  TIdHeaderList list;
  list.FoldWidth = 20;
  Fill(list, {u"A: old", u" old-cont", u"\told-cont2", u"B: b"});
  list.PutValue(u"A", u"alpha, beta, gamma, delta");
  EXPECT_EQ(u"A: alpha, beta,\r\n gamma, delta\r\nB: b\r\n", list.Text());
  EXPECT_EQ(u"alpha, beta, gamma, delta", list.ValueOf(u"A"));

  // An empty value removes the field together with its continuation pieces.
  list.PutValue(u"A", u"");
  EXPECT_EQ(u"B: b\r\n", list.Text());
}

// With FoldWidth 10, breaks fall at blanks or after commas and never inside double quotes. Each
// later piece starts with its blank, trailing blanks are dropped, and a run with no break stays
// whole even past the width. Example: aaaa bbbb is 9 units, and adding the blank and cccc would
// make 14.
TEST(TIdHeaderListTest, WrapLineKeepsPiecesWithinTheWidthWherePossible) {
  TIdHeaderList list;
  list.FoldWidth = 10;
  const struct {
    const char16_t* text;
    std::initializer_list<const char16_t*> pieces;
  } cases[] = {
      {u"short", {u"short"}},
      {u"aaaa bbbb cccc dddd", {u"aaaa bbbb", u" cccc dddd"}},
      {u"aaaa bbbb cccc ddddd", {u"aaaa bbbb", u" cccc", u" ddddd"}},
      // No break offered: the piece stays whole.
      {u"abcdefghijklmnop qr", {u"abcdefghijklmnop", u" qr"}},
      // Never inside double quotes.
      {u"x \"a b c d e f\" y", {u"x", u" \"a b c d e f\"", u" y"}},
      {u"a,b,c,d,e,f,g,h,i", {u"a,b,c,d,e,", u" f,g,h,i"}},
      {u"trail      ", {u"trail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    const TStringList pieces = list.WrapLine(c.text);
    ASSERT_EQ(static_cast<int>(c.pieces.size()), pieces.Count());
    int i = 0;
    for (const char16_t* piece : c.pieces) {
      EXPECT_EQ(piece, pieces[i++]);
    }
  }
}

// SetText ends a line at CR LF, a lone LF or a lone CR, and Text writes every line back with CR
// LF, the last one included.
TEST(TIdHeaderListTest, TextSplitsAtEveryLineEnd) {
  TIdHeaderList list;
  list.SetText(u"A: 1\r\nB: 2\nC: 3\rD: 4");
  ASSERT_EQ(4, list.Count());
  EXPECT_EQ(u"4", list.ValueOf(u"D"));
  EXPECT_EQ(u"A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", list.Text());
}

// A separator of several units ends a name only where it appears whole, so a lone '=' stays in the
// name, and k=>=> w has the name k. PutValue writes new lines with the same separator.
TEST(TIdHeaderListTest, MultiCharacterSeparatorEndsNames) {
  TIdHeaderList list;
  list.Separator = u"=> ";
  Fill(list, {u"a=b=> 1", u"key=> v", u"k=>=> w"});
  EXPECT_EQ(u"a=b", list.LineName(0));
  EXPECT_EQ(0, list.FindName(u"A=B"));
  EXPECT_EQ(2, list.FindName(u"k"));
  list.PutValue(u"new", u"x");
  EXPECT_EQ(u"new=> x", list[3]);
}

TEST(TIdHeaderListTest, FindNamesAgreesWithFindNameForEveryName) {
  // More names than one pass sorts by length, and one longer than it sorts,
  // are looked up too.
  std::vector<String> storage = {u"Host",
                                 u"host",
                                 u"X-Long",
                                 u"Spaced",
                                 u"Spaced ",
                                 u"",
                                 u"Empty",
                                 u"Accept",
                                 u"Nope",
                                 u"a=b",
                                 u"k",
                                 u"two",
                                 u"X-A-Header-Name-Longer-Than-Thirty-Two"};
  // Sixty more names push the count past what one sorting pass handles.
  for (int i = 0; i < 60; ++i) {
    storage.push_back(u"F" + IntToStr(i));
  }
  // The views point into storage, which must stay unchanged while they are used.
  const std::vector<StringView> names(storage.begin(), storage.end());
  const struct {
    const char16_t* separator;
    std::initializer_list<const char16_t*> lines;
  } cases[] = {
      {u": ",
       {u"Accept: a", u"X-Long: one", u" two", u"Host:alpha", u"Empty:", u"Spaced : x",
        u"noseparator", u"host: second", u":no name",
        u"x-a-header-name-longer-than-thirty-two: long", u"F59: last", u"f3: third"}},
      {u": ", {u"noseparator first", u"Host: x"}},
      {u"=> ", {u"a=b=> 1", u"k=>=> w", u"Host=> y", u"F61=> z"}},
      {u"  ", {u"Host: z", u"k"}},  // a blank separator ends no name
      {u": ", {}},
  };
  for (const auto& c : cases) {
    TIdHeaderList list;
    list.Separator = c.separator;
    Fill(list, c.lines);
    std::vector<int> indexes(names.size());
    // FindNames fills one index per name, -1 where there is no match, and must give exactly what
    // FindName gives.
    list.FindNames(names.data(), static_cast<int>(names.size()), indexes.data());
    for (size_t n = 0; n < names.size(); ++n) {
      SCOPED_TRACE(ToUtf8(c.separator) + "|" + ToUtf8(names[n]));
      EXPECT_EQ(list.FindName(names[n]), indexes[n]);
    }
  }
}

TEST(TIdHeaderListTest, PreparedNameSetAndInPlaceValuesAgreeWithTheOneByOneLookups) {
  // The names a request record reads, looked up in one pass over a prepared
  // set, and each value assigned into a string that already holds text.
  static constexpr StringView kNames[] = {u"Host",   u"X-Long", u"Spaced", u"Spaced ", u"Empty",
                                          u"Accept", u"Nope",   u"a=b",    u"k",       u"two",
                                          u"F3",     u"F59",    u"f59x"};
  // The prepared set is built at compile time from kNames, in the same order as the index array it
  // fills.
  static constexpr TIdHeaderNames kSet(kNames);
  const struct {
    const char16_t* separator;
    bool unfold;
    std::initializer_list<const char16_t*> lines;
  } cases[] = {
      {u": ",
       true,
       {u"Accept: a", u"X-Long: one", u" two", u"\tthree", u"Host:alpha", u"Empty:", u"Spaced : x",
        u"noseparator", u"host: second", u":no name", u"F59:   last  ", u"f3: third",
        u"Nope: \x01 controls trimmed \x02", u"two"}},
      {u": ", false, {u"X-Long: one", u" two", u"Host: x", u"  lone continuation"}},
      {u": ", true, {u"noseparator first", u"Host: x"}},
      {u"=> ", true, {u"a=b=> 1", u"k=>=> w", u"Host=> y", u"F61=> z"}},
      {u"  ", true, {u"Host: z", u"k"}},  // a blank separator ends no name
      {u": ", true, {}},
  };
  for (const auto& c : cases) {
    TIdHeaderList list;
    list.Separator = c.separator;
    list.Unfold = c.unfold;
    Fill(list, c.lines);
    // One slot per name in kSet.
    int indexes[std::size(kNames)];
    list.FindNames(kSet, indexes);
    for (size_t n = 0; n < std::size(kNames); ++n) {
      SCOPED_TRACE(ToUtf8(c.separator) + "|" + ToUtf8(kNames[n]));
      EXPECT_EQ(list.FindName(kNames[n]), indexes[n]);
    }
    // Runs from -1 to Count inclusive, so both out-of-range ends are checked as well.
    for (int i = -1; i <= list.Count(); ++i) {
      SCOPED_TRACE(ToUtf8(c.separator) + "|line " + std::to_string(i));
      // Preset with longer text so AssignLineValue must replace the whole string rather than
      // append to it or overwrite it in part.
      String value = u"text left from an earlier request, longer than most";
      list.AssignLineValue(i, value);
      EXPECT_EQ(list.LineValue(i), value);
    }
  }
}

}  // namespace
}  // namespace hopgate
