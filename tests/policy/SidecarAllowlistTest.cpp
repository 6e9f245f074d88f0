/*
 * Checks the sidecar lookup from three sides: the two known ids must return complete rows, near
 * misses must return nothing, and repeated lookups must agree. Every lookup goes through entry(),
 * whose optional result is asserted before it is dereferenced. The order of entries is pinned too,
 * so adding or reordering a row fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "policy/SidecarAllowlist.h"

using SidecarAllowlist::ControlChannel;

TEST(SidecarAllowlist, KnownIdentifiersYieldTheirRows) {
  auto pcap = SidecarAllowlist::entry("pcap");
  ASSERT_TRUE(pcap.has_value());
  EXPECT_EQ(pcap->id, "pcap");
  EXPECT_EQ(pcap->executableName, "quorbinetcap");
  EXPECT_EQ(pcap->controlChannel, ControlChannel::socketpairStdio);
  EXPECT_EQ(pcap->validate, &SidecarAllowlist::validatePcapArguments);

  auto tun = SidecarAllowlist::entry("tun");
  ASSERT_TRUE(tun.has_value());
  EXPECT_EQ(tun->id, "tun");
  EXPECT_EQ(tun->executableName, "quorbitun");
  EXPECT_EQ(tun->controlChannel, ControlChannel::externalSideChannel);
  EXPECT_EQ(tun->validate, &SidecarAllowlist::validateTunArguments);

  ASSERT_EQ(SidecarAllowlist::entries.size(), 2u);
  EXPECT_EQ(SidecarAllowlist::entries[0].id, "pcap");
  EXPECT_EQ(SidecarAllowlist::entries[1].id, "tun");
}

TEST(SidecarAllowlist, LookupsThatMustMiss) {
  // The explicit length 5 keeps the NUL after pcap, which a plain literal would lose by ending at
  // four bytes.
  const std::string misses[] = {
      "PCAP", "Pcap", "Tun", "TUN", "pcap ", " pcap", " tun", "tun\n", "tun\r\n", "", "quorbinetcap", "quorbitun",
      "pca", "pcapx", "tu", std::string("pcap\0", 5), "pcap\t", "p\xc3\xa7" "ap",
  };
  for (const std::string& id : misses) {
    SCOPED_TRACE("id=[" + id + "]");
    EXPECT_FALSE(SidecarAllowlist::entry(id).has_value());
  }
}

TEST(SidecarAllowlist, RepeatedLookupsAreEqual) {
  auto first = SidecarAllowlist::entry("tun");
  auto second = SidecarAllowlist::entry("tun");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(first->executableName, second->executableName);
  EXPECT_EQ(first->validate, second->validate);
}
