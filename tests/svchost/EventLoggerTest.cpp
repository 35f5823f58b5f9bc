/*
 * Checks that TEventLogger registers its source with the event log only when the first entry is
 * written, and deregisters it when the logger is destroyed. It passes each entry's source, text,
 * type, id and category through unchanged. When registration fails, the entry is dropped without
 * throwing and registration is tried again on the next entry.
 */
#include <gtest/gtest.h>

#include "fakes/FakeEventLog.hpp"
#include "svchost/EventLogger.hpp"

namespace hopgate {
namespace {

TEST(TEventLoggerTest, OpensItsSourceOnTheFirstEntryOnly) {
  FakeEventLog log;
  { TEventLogger unused(u"hopgate", log); }
  EXPECT_EQ(0, log.Registrations()) << "a logger that writes nothing opens nothing";
  EXPECT_EQ(0, log.Deregistrations());

  {
    TEventLogger logger(u"zididida", log);
    logger.WriteEntry(u"first", EVENTLOG_ERROR_TYPE, 0, 0);
    logger.WriteEntry(u"second", EVENTLOG_WARNING_TYPE, 7, 3);
    EXPECT_EQ(1, log.Registrations());
  }
  EXPECT_EQ(1, log.Deregistrations());
  const auto entries = log.Entries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(u"zididida", entries[0].source);
  EXPECT_EQ(u"first", entries[0].text);
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, entries[0].eventType);
  EXPECT_EQ(EVENTLOG_WARNING_TYPE, entries[1].eventType);
  EXPECT_EQ(7u, entries[1].eventId);
  EXPECT_EQ(3u, entries[1].category);
}

TEST(TEventLoggerTest, SourceThatCannotBeOpenedIsTriedAgainAndNothingRaises) {
  FakeEventLog log;
  TEventLogger logger(u"hopgate", log);
  log.FailRegistrations(ERROR_ACCESS_DENIED);
  EXPECT_NO_THROW(logger.WriteEntry(u"lost", EVENTLOG_ERROR_TYPE, 0, 0));
  log.FailRegistrations(0);
  logger.WriteEntry(u"kept", EVENTLOG_ERROR_TYPE, 0, 0);
  // There are two registrations: the refused one for "lost" and the successful one for "kept".
  // Only "kept" reaches the log.
  EXPECT_EQ(2, log.Registrations());
  EXPECT_EQ(std::vector<String>{u"hopgate: kept"}, log.Lines());
}

}  // namespace
}  // namespace hopgate
