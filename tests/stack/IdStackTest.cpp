/*
 * Tests the reference-counted global stack and the stack's shared helpers. A factory installed
 * with SetGlobalStackClass builds the stack when the first TIdStackUsage registers. The stack is
 * destroyed when the last usage goes away. Counters in a subclass and a failure budget let the
 * life tests see each creation, destruction and failed creation. The remaining tests go through
 * one usage held by a fixture to check the error-code conventions, address text conversion, byte
 * order and the 16-bit checksum.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "stack/IdStack.hpp"
#include "stack/IdStackLinux.hpp"

namespace hopgate {
namespace {

// --- Life of the stack -------------------------------------------------------------

std::atomic<int> gCreated{0};
// Bumped by each TCountingStack destructor, so a test can tell whether the stack was torn down and
// compare it with gCreated.
std::atomic<int> gDestroyed{0};
// Number of upcoming NewCountingStack calls that throw instead of building a stack; fetch_sub
// keeps lowering it past zero, so any value at or below zero means success.
std::atomic<int> gFailuresLeft{0};

// Stack that only counts its own construction and destruction, so the life tests can see when the
// global stack is built and freed.
class TCountingStack : public TIdStackLinux {
 public:
  TCountingStack() { ++gCreated; }
  ~TCountingStack() override { ++gDestroyed; }
};

// fetch_sub returns the value before the decrement: with gFailuresLeft = 1 the first call sees 1
// and throws, and the next sees 0 and builds a stack.
std::unique_ptr<TIdStack> NewCountingStack() {
  if (gFailuresLeft.fetch_sub(1) > 0) {
    throw EIdStackInitializationFailed(u"Error on loading Winsock2 library (libc.so.6): test");
  }
  return std::make_unique<TCountingStack>();
}

class TIdStackLifeTest : public ::testing::Test {
 protected:
  // The usage count is checked before the counters are reset, because a stack still alive from an
  // earlier test would make the counts meaningless; the old factory is saved so TearDown can put
  // it back.
  void SetUp() override {
    ASSERT_EQ(0, StackUsageCount());
    gCreated = 0;
    gDestroyed = 0;
    gFailuresLeft = 0;
    previous_ = SetGlobalStackClass(&NewCountingStack);
  }
  // Every life test must end with no registered usage and no global stack; these checks run after
  // the original factory is restored.
  void TearDown() override {
    SetGlobalStackClass(previous_);
    EXPECT_EQ(0, StackUsageCount());
    EXPECT_EQ(nullptr, GlobalStack());
  }

  TIdStackClass previous_ = nullptr;
};

// The first usage creates the stack, and the second reuses the same pointer; only dropping the
// last usage destroys it, so gDestroyed moves from 0 to 1 only at b.reset().
TEST_F(TIdStackLifeTest, FirstUserCreatesAndLastUserDestroys) {
  auto a = std::make_unique<TIdStackUsage>();
  TIdStack* stack = GlobalStack();
  ASSERT_NE(nullptr, stack);
  auto b = std::make_unique<TIdStackUsage>();
  EXPECT_EQ(stack, GlobalStack());
  EXPECT_EQ(2, StackUsageCount());

  a.reset();
  EXPECT_EQ(stack, GlobalStack());
  EXPECT_EQ(1, gCreated.load());
  EXPECT_EQ(0, gDestroyed.load());

  b.reset();
  EXPECT_EQ(nullptr, GlobalStack());
  EXPECT_EQ(1, gCreated.load());
  EXPECT_EQ(1, gDestroyed.load());
}

// The constructor of usage throws, so its destructor never runs; the counts that follow show that
// the failed registration rolled itself back.
TEST_F(TIdStackLifeTest, FailedCreationLeavesNothingAndIsTriedAgain) {
  gFailuresLeft = 1;
  try {
    TIdStackUsage usage;
    FAIL() << "the creation should have failed";
  } catch (const EIdStackInitializationFailed& e) {
    EXPECT_EQ(u"Error on loading Winsock2 library (libc.so.6): test", e.Message());
  }
  EXPECT_EQ(0, StackUsageCount());
  EXPECT_EQ(nullptr, GlobalStack());

  // Because the failure is not remembered, the next usage tries again and succeeds. gCreated is 1
  // because the failed call threw before make_unique ran.
  TIdStackUsage usage;
  EXPECT_EQ(1, StackUsageCount());
  EXPECT_NE(nullptr, GlobalStack());
  EXPECT_EQ(1, gCreated.load());
}

// A component that registers its usage and then fails later in its own
// construction must not leave a registration (or the stack) behind.
TEST_F(TIdStackLifeTest, ComponentFailingAfterRegistrationUnregisters) {
  // The usage member is fully built before the constructor body throws, so unwinding destroys it,
  // and that is what must release the registration.
  struct TComponent {
    TIdStackUsage usage;
    explicit TComponent(bool fail) {
      if (fail) {
        throw EIdException(u"construction failed");
      }
    }
  };
  // gDestroyed is 1 here because the stack built for the failed component was freed when its usage
  // member unwound.
  EXPECT_THROW(TComponent(true), EIdException);
  EXPECT_EQ(0, StackUsageCount());
  EXPECT_EQ(1, gDestroyed.load());
  TComponent working(false);
  EXPECT_EQ(1, StackUsageCount());
}

// Without a factory, registering must throw and still undo its increment of the usage count.
TEST_F(TIdStackLifeTest, UndefinedClassIsRefusedAndCountRestored) {
  SetGlobalStackClass(nullptr);
  try {
    TIdStackUsage usage;
    FAIL() << "a stack was made without a class";
  } catch (const EIdException& e) {
    EXPECT_EQ(u"Stack Class is undefined.", e.Message());
  }
  EXPECT_EQ(0, StackUsageCount());
}

// GStack needs a live user, and a DecStackUsage call with no matching increment leaves the count
// at 0 instead of driving it negative.
TEST_F(TIdStackLifeTest, StackAccessWithoutUsersRaises) {
  EXPECT_THROW(GStack(), EIdException);
  DecStackUsage();  // unmatched: ignored
  EXPECT_EQ(0, StackUsageCount());
}

// Each thread keeps taking the count from 0 to 1 and back while other threads do the same, so
// creation and destruction race; a usage must always see a working stack, and HostToNet16 is
// compared with htons to call into it.
TEST_F(TIdStackLifeTest, ConcurrentUsersAlwaysSeeAStack) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TIdStackUsage usage;
        if (GlobalStack() == nullptr || usage.Stack().HostToNet16(1) != htons(1)) {
          ++missing;
        }
        // A second user of the same thread joins and leaves while others
        // take the count to 0 and back.
        if (i % 2 == 1) {
          // A nested usage in the same thread raises the count without creating a second stack.
          TIdStackUsage inner;
          if (GlobalStack() == nullptr) {
            ++missing;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(0, missing.load());
  // Equal totals mean that every stack created during the races was destroyed exactly once.
  EXPECT_EQ(gCreated.load(), gDestroyed.load());
  EXPECT_GE(gCreated.load(), 1);
}

// --- Error convention --------------------------------------------------------------

class TIdStackErrorTest : public ::testing::Test {
 protected:
  // usage_ is declared before stack_, so it is built first; the reference then binds to the stack
  // that usage_ keeps alive for the whole test.
  TIdStackUsage usage_;
  TIdStack& stack_ = usage_.Stack();
};

// Codes without a text in the table still get the "Socket Error # n" line followed by the line
// break, with nothing after it.
TEST_F(TIdStackErrorTest, SocketErrorTextUsesTheTable) {
  const struct {
    int code;
    StringView text;
  } cases[] = {
      {10048, u"Socket Error # 10048\r\nAddress already in use."},
      {12345, u"Socket Error # 12345\r\n"},
      {11001, u"Socket Error # 11001\r\nHost not found."},
      {10004, u"Socket Error # 10004\r\nInterrupted system call."},
      {10054, u"Socket Error # 10054\r\nConnection reset by peer."},
      {10066, u"Socket Error # 10066\r\nDirectory not empty"},
      {10005, u"Socket Error # 10005\r\n"},
      {10003, u"Socket Error # 10003\r\n"},
      {10067, u"Socket Error # 10067\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.text), stack_.SocketErrorText(c.code)) << c.code;
  }
  // 11001 is the Linux stack's own addition, not part of the shared table.
  EXPECT_EQ(u"Socket Error # 11001\r\n", stack_.TIdStack::SocketErrorText(11001));
}

TEST_F(TIdStackErrorTest, RaiseSocketErrorCodeChoosesTheClass) {
  try {
    stack_.RaiseSocketErrorCode(10038);
  } catch (const EIdNotASocket& e) {
    EXPECT_EQ(10038, e.ErrorCode());
    EXPECT_EQ(u"Socket Error # 10038\r\nSocket operation on non-socket.", e.Message());
  }
  try {
    stack_.RaiseSocketErrorCode(10054);
  } catch (const EIdNotASocket&) {
    FAIL() << "10054 is not 10038";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(10054, e.ErrorCode());
  }
  EXPECT_THROW(stack_.RaiseSocketErrorCode(10038), EIdSocketError);
}

// Any result other than -1 is passed through unchanged. Only -1 raises, and it uses the code set
// by SetLastSocketError.
TEST_F(TIdStackErrorTest, CheckSocketResultRaisesOnlyForMinusOne) {
  EXPECT_EQ(0, stack_.CheckSocketResult(0));
  EXPECT_EQ(17, stack_.CheckSocketResult(17));
  stack_.SetLastSocketError(10061);
  try {
    stack_.CheckSocketResult(-1);
    FAIL() << "-1 passed";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(10061, e.ErrorCode());
  }
}

// When the last error is one of the listed codes, the call returns that code (10053 here) instead
// of raising; results other than -1 pass through as usual.
TEST_F(TIdStackErrorTest, CheckSocketResultExceptToleratesListedCodes) {
  stack_.SetLastSocketError(10053);
  EXPECT_EQ(10053, stack_.CheckSocketResultExcept(-1, {10058, 10053}));
  EXPECT_EQ(5, stack_.CheckSocketResultExcept(5, {10058, 10053}));
  stack_.SetLastSocketError(10054);
  try {
    stack_.CheckSocketResultExcept(-1, {10058, 10053});
    FAIL() << "10054 was tolerated";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(10054, e.ErrorCode());
  }
}

// The other thread sets and reads its own last error. The fixture thread still reads 10048
// afterwards, so the value is kept per thread.
TEST_F(TIdStackErrorTest, LastErrorBelongsToTheCallingThread) {
  stack_.SetLastSocketError(10048);
  int seen = -1;
  std::thread other([&] {
    TIdStackUsage usage;
    usage.Stack().SetLastSocketError(10054);
    seen = usage.Stack().LastSocketError();
  });
  other.join();
  EXPECT_EQ(10054, seen);
  EXPECT_EQ(10048, stack_.LastSocketError());
}

// --- Address text, byte order, checksums ---------------------------------------------

TEST(AddressTextTest, IPv6TextsParseIntoGroups) {
  // The canonical form uses upper-case hex with no leading zeros, writes all 8 groups and never
  // uses "::". A trailing dotted quad becomes two groups: 192.0 gives C000 and 2.1 gives 0201,
  // written 201.
  const struct {
    StringView text;
    StringView canonical;  // empty: not an address
  } cases[] = {
      {u"::1", u"0:0:0:0:0:0:0:1"},
      {u"::", u"0:0:0:0:0:0:0:0"},
      {u"fe80::2:3", u"FE80:0:0:0:0:0:2:3"},
      {u"2001:DB8:0:0:8:800:200C:417A", u"2001:DB8:0:0:8:800:200C:417A"},
      {u"2001:db8::", u"2001:DB8:0:0:0:0:0:0"},
      {u"0001:0002:0003:0004:0005:0006:0007:0008", u"1:2:3:4:5:6:7:8"},
      {u"::ffff:192.0.2.1", u"0:0:0:0:0:FFFF:C000:201"},
      {u"1:2:3:4:5:6:192.0.2.1", u"1:2:3:4:5:6:C000:201"},
      {u"1::2:3:4:5:6:7", u"1:0:2:3:4:5:6:7"},
      {u"", u""},
      {u":", u""},
      {u":::", u""},
      {u"1::2::3", u""},
      {u"1:2:3:4:5:6:7", u""},
      {u"1:2:3:4:5:6:7:8:9", u""},
      {u"1:2:3:4:5:6:7::8", u""},
      {u"12345::", u""},
      {u"g::1", u""},
      {u":1:2:3:4:5:6:7", u""},
      {u"1:2:3:4:5:6:7:", u""},
      {u"::1.2.3", u""},
      {u"::256.0.0.1", u""},
      {u"::1.2.3.4:5", u""},
      {u"fe80::1%eth0", u""},
      {u" ::1", u""},
      {u"127.0.0.1", u""},
  };
  // An empty canonical value means the text must be rejected, and then the function returns an
  // empty string.
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.canonical), MakeCanonicalIPv6Address(c.text)) << ToUtf8(c.text);
  }
}

// Spaces around the parts are accepted. Too few parts, too many parts or a non-numeric part raise
// EConvertError, while a number outside 0..255, negative included, raises ERangeError.
TEST(AddressTextTest, IPv4TextToBytesRaisesForBadParts) {
  EXPECT_EQ((TBytes{192, 0, 2, 10}), AddrTextToBytes(u"192.0.2.10", Id_IPv4));
  EXPECT_EQ((TBytes{127, 0, 0, 1}), AddrTextToBytes(u" 127 . 0.0. 1", Id_IPv4));
  EXPECT_THROW(AddrTextToBytes(u"1.2.3", Id_IPv4), EConvertError);
  EXPECT_THROW(AddrTextToBytes(u"1.2.x.4", Id_IPv4), EConvertError);
  // Trailing parts are not silently dropped.
  EXPECT_THROW(AddrTextToBytes(u"1.2.3.4.5", Id_IPv4), EConvertError);
  EXPECT_THROW(AddrTextToBytes(u"1.2.3.256", Id_IPv4), ERangeError);
  EXPECT_THROW(AddrTextToBytes(u"-1.2.3.4", Id_IPv4), ERangeError);
  try {
    AddrTextToBytes(u"1::2::3", Id_IPv6);
    FAIL() << "a malformed IPv6 text was accepted";
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(u"1::2::3 is not a valid IPv6 address", e.Message());
  }
  // 7 is outside the known IP versions, so the text is never parsed, whatever it holds.
  EXPECT_THROW(AddrTextToBytes(u"1.2.3.4", static_cast<TIdIPVersion>(7)), EIdIPVersionUnsupported);
}

// Each IPv6 group is written out, zero groups included, so runs of zeros are never merged into
// "::".
TEST(AddressTextTest, BytesToTextNeverShortens) {
  const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(u"0:0:0:0:0:0:0:1", AddrBytesToText(loopback, Id_IPv6));
  const uint8_t mixed[16] = {0xFE, 0x80, 0,    0,    0,    0, 0, 0,
                             0x02, 0x0A, 0x95, 0xFF, 0xFE, 0, 0, 0x0F};
  EXPECT_EQ(u"FE80:0:0:0:20A:95FF:FE00:F", AddrBytesToText(mixed, Id_IPv6));
  const uint8_t ipv4[4] = {192, 168, 0, 7};
  EXPECT_EQ(u"192.168.0.7", AddrBytesToText(ipv4, Id_IPv4));
  // The longest texts of each family.
  uint8_t all[16];
  std::fill(std::begin(all), std::end(all), 0xFF);
  EXPECT_EQ(u"FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", AddrBytesToText(all, Id_IPv6));
  EXPECT_EQ(u"255.255.255.255", AddrBytesToText(all, Id_IPv4));
}

// The IPv4 loop covers every byte value in each position. The IPv6 value goes into bytes 6 and 7,
// the fourth group: 0xBEEF sets ipv6[6]=0xBE and ipv6[7]=0xEF, which gives "0:0:0:BEEF:0:0:0:0".
TEST(AddressTextTest, BytesToTextWritesWhatTheFormatterWould) {
  for (int b = 0; b < 256; ++b) {
    const uint8_t ipv4[4] = {static_cast<uint8_t>(b), static_cast<uint8_t>(255 - b),
                             static_cast<uint8_t>(b / 10), static_cast<uint8_t>(b % 100)};
    EXPECT_EQ(FormatInvariant(u"%d.%d.%d.%d", ipv4[0], ipv4[1], ipv4[2], ipv4[3]),
              AddrBytesToText(ipv4, Id_IPv4));
  }
  for (unsigned group :
       {0x0u, 0x1u, 0xFu, 0x10u, 0xA0u, 0xFFu, 0x100u, 0xFFFu, 0x1000u, 0xBEEFu, 0xFFFFu}) {
    uint8_t ipv6[16] = {};
    ipv6[6] = static_cast<uint8_t>(group >> 8);
    ipv6[7] = static_cast<uint8_t>(group & 0xFF);
    EXPECT_EQ(FormatInvariant(u"0:0:0:%X:0:0:0:0", group), AddrBytesToText(ipv6, Id_IPv6));
  }
}

TEST(AddressTextTest, IPv4TextAndMulticastGroups) {
  const struct {
    StringView text;
    bool ipv4;
    bool multicast;
  } cases[] = {
      {u"192.0.2.1", true, false},  {u"224.0.0.1", true, true},   {u"239.255.255.255", true, true},
      {u"240.0.0.1", true, false},  {u"223.1.1.1", true, false},  {u"1.2.3", false, false},
      {u"1.2.3.4.5", false, false}, {u"1.2.3.256", false, false}, {u"a.b.c.d", false, false},
      {u"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ipv4, IsIPv4Text(c.text)) << ToUtf8(c.text);
    EXPECT_EQ(c.multicast, TIdStack::IsValidIPv4MulticastGroup(c.text)) << ToUtf8(c.text);
  }
  EXPECT_TRUE(TIdStack::IsValidIPv6MulticastGroup(u"ff02::1"));
  EXPECT_TRUE(TIdStack::IsValidIPv6MulticastGroup(u"FF05::1:3"));
  EXPECT_FALSE(TIdStack::IsValidIPv6MulticastGroup(u"fe80::1"));
  EXPECT_FALSE(TIdStack::IsValidIPv6MulticastGroup(u"ff02::1::2"));
}

// The name LocalHost, in mixed case, resolves to the loopback address. Literal addresses come back
// as they are, with IPv6 in canonical form.
TEST_F(TIdStackErrorTest, ResolveHostTextKeepsLiterals) {
  EXPECT_EQ(u"127.0.0.1", stack_.ResolveHostText(u"LocalHost", Id_IPv4));
  EXPECT_EQ(u"192.0.2.1", stack_.ResolveHostText(u"192.0.2.1", Id_IPv4));
  EXPECT_EQ(u"0:0:0:0:0:0:0:1", stack_.ResolveHostText(u"::1", Id_IPv6));
  EXPECT_THROW(stack_.ResolveHostText(u"::1", static_cast<TIdIPVersion>(7)),
               EIdIPVersionUnsupported);
}

// memcpy exposes the bytes in memory order, so the check does not depend on the host's byte order.
TEST_F(TIdStackErrorTest, ByteOrderPutsTheMostSignificantByteFirst) {
  const uint64_t net64 = stack_.HostToNet64(0x0102030405060708ull);
  uint8_t bytes[8];
  std::memcpy(bytes, &net64, sizeof(bytes));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(i + 1, bytes[i]);
  }
  EXPECT_EQ(0x0102030405060708ull, stack_.NetToHost64(net64));
  const uint32_t net32 = stack_.HostToNet32(0x01020304u);
  std::memcpy(bytes, &net32, sizeof(net32));
  EXPECT_EQ(1, bytes[0]);
  EXPECT_EQ(4, bytes[3]);
  EXPECT_EQ(0x1234, stack_.NetToHost16(stack_.HostToNet16(0x1234)));
  const TIdIPv6Address groups = {1, 2, 3, 4, 5, 6, 7, 0xABCD};
  EXPECT_EQ(groups, stack_.NetToHostIPv6(stack_.HostToNetIPv6(groups)));
  // HostToNetIPv6 converts each group by itself, so group 7 equals HostToNet16 of its value.
  EXPECT_EQ(stack_.HostToNet16(0xABCD), stack_.HostToNetIPv6(groups)[7]);
}

TEST_F(TIdStackErrorTest, Checksum16IsTheInternetChecksum) {
  // The worked example of the Internet checksum: the stored sum reads 22 0D.
  const TBytes data = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  // The words 0001+F203+F4F5+F6F7 add up to 0x2DDF0; folding the carry gives DDF0+2=DDF2, and its
  // complement is 220D, stored as bytes 22 then 0D.
  const uint16_t sum = stack_.Checksum16(data);
  uint8_t stored[2];
  std::memcpy(stored, &sum, sizeof(sum));
  EXPECT_EQ(0x22, stored[0]);
  EXPECT_EQ(0x0D, stored[1]);
  // With the sum appended the data checks to zero, and an odd length works.
  TBytes withSum = data;
  // Adding the stored sum as one more word makes the total 0xFFFF, whose complement is 0.
  withSum.insert(withSum.end(), stored, stored + 2);
  EXPECT_EQ(0, stack_.Checksum16(withSum));
  EXPECT_EQ(static_cast<uint16_t>(~0x00AB & 0xFFFF), stack_.Checksum16(TBytes{0xAB}));
  // With no data the sum is 0, so the complement is 0xFFFF.
  EXPECT_EQ(0xFFFF, stack_.Checksum16(TBytes{}));
}

}  // namespace
}  // namespace hopgate
