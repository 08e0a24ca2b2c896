/*
 * Covers tCaptureInterface defaults, lookup in tCaptureInterfaceList by interface ID with its
 * range checks, and the one-based statistics list each interface owns.
 */
#include "loader/class_interfacelist.h"

#include "base/base_exceptions.h"

#include <gtest/gtest.h>
#include <set>

TEST(CaptureInterface, NewInterfaceDefaults) {
  // Defaults: a 65,535-byte snap length, resolution 6, no speed, addresses or capture filter, and
  // no mapped interface.
  const tCaptureInterface a(3, 113, ioFromFile);
  EXPECT_EQ(a.InterfaceID(), 3);
  EXPECT_EQ(a.OriginalID(), 3);
  EXPECT_EQ(a.LinkType(), 113u);
  EXPECT_EQ(a.Origin(), ioFromFile);
  EXPECT_EQ(a.SnapLength(), 65'535u);
  EXPECT_EQ(a.TimeStampResolution(), 6);
  EXPECT_EQ(a.SpeedBPS(), 0u);
  EXPECT_EQ(a.MACAddress(), tMACAddress{});
  EXPECT_EQ(a.EUIAddress(), tEUIAddress{});
  EXPECT_EQ(a.CaptureFilter().FilterType, cftUnknown);
  EXPECT_EQ(a.InterfaceStatistics().Count(), 0);
  EXPECT_EQ(a.MappedToInterface(), nullptr);
  EXPECT_FALSE(a.PacketLinkID().isEmpty());

  std::set<tGUID> ids;
  // Each new interface gets its own PacketLinkID: a hundred in a row are all distinct.
  for (int i = 0; i < 100; ++i) ids.insert(tCaptureInterface(0, 1, ioFromFile).PacketLinkID());
  EXPECT_EQ(ids.size(), 100u);
}

TEST(CaptureInterfaceList, LookupByPositionAndItsLimits) {
  tCaptureInterfaceList list;
  list.Add(std::make_unique<tCaptureInterface>(0, 1, ioFromFile));
  auto &last = list.Add(std::make_unique<tCaptureInterface>(255, 105, ioFromFile));
  EXPECT_EQ(list.Count(), 2);
  // getInterfaceByIndex looks up by interface ID, so ID 255 at position 1 is found, while Item
  // takes the position.
  EXPECT_EQ(list.getInterfaceByIndex(255), &last);
  EXPECT_EQ(list.getInterfaceByIndex(0)->LinkType(), 1u);
  EXPECT_EQ(&list.Item(1), &last);
  for (std::int32_t missing : {5, 300, -1, 256}) EXPECT_EQ(list.getInterfaceByIndex(missing), nullptr) << missing;

  // IDs outside 0 to 255 and a null pointer are refused with EAssertionFailed, whose text names
  // the source, and the list keeps its two entries.
  for (std::int32_t bad : {256, -1}) {
    try {
      list.Add(std::make_unique<tCaptureInterface>(bad, 1, ioFromFile));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const EAssertionFailed &e) {
      EXPECT_EQ(std::string(e.what()).rfind("Assertion failure (loader/class_interfacelist, line ", 0), 0u)
          << e.what();
    }
  }
  EXPECT_THROW(list.Add(nullptr), EAssertionFailed);
  EXPECT_EQ(list.Count(), 2);
}

TEST(StatisticsRecordList, OneBasedEntriesOwnedByTheInterface) {
  tCaptureInterface iface(0, 1, ioFromFile);
  auto &stats = iface.InterfaceStatistics();
  for (std::uint64_t received : {10u, 20u}) {
    auto r = std::make_unique<tStatisticsRecord>(0);
    r->PacketsReceived = received;
    stats.addEntry(std::move(r));
  }
  EXPECT_EQ(stats.Count(), 2);
  EXPECT_EQ(stats.getEntry(1).PacketsReceived, 10u);
  EXPECT_EQ(stats.getEntry(2).PacketsReceived, 20u);
  EXPECT_EQ(stats.getEntry(1).PacketsDropped, 0u);
  // Entries are numbered from 1, so 0 and one past the count both throw.
  EXPECT_THROW(stats.getEntry(0), Exception);
  EXPECT_THROW(stats.getEntry(3), Exception);
  stats.clear();
  EXPECT_EQ(stats.Count(), 0);
}
