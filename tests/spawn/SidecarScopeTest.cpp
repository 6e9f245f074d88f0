// The names of the sidecars' scopes, which carry what a later helper needs
// to count them, and the helper outside its service, which keeps its
// sidecars as plain children.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "spawn/SidecarScope.h"

namespace SidecarScope = SpawnSupport::SidecarScope;

TEST(SidecarScope, NamesCarryThePersonAndThePidAndOnlyTheirOwnSpellingIsRead) {
  EXPECT_EQ(SidecarScope::unitName(4321, 1000), "quorbi-sidecar-1000-4321.scope");
  EXPECT_EQ(SidecarScope::unitName(1, 0), "quorbi-sidecar-0-1.scope");
  const struct {
    const char* name;
    bool read;
    uid_t person;
    pid_t pid;
  } rows[] = {
      {"quorbi-sidecar-1000-4321.scope", true, 1000, 4321},
      {"quorbi-sidecar-0-1.scope", true, 0, 1},
      {"quorbi-sidecar-4294967294-4194304.scope", true, 4294967294U, 4194304},
      {"quorbi-sidecar-1000-4321.service", false, 0, 0},
      {"quorbi-sidecar-1000.scope", false, 0, 0},
      {"quorbi-sidecar--4321.scope", false, 0, 0},
      {"quorbi-sidecar-1000-.scope", false, 0, 0},
      {"quorbi-sidecar-1000-0.scope", false, 0, 0},
      {"quorbi-sidecar-1000--5.scope", false, 0, 0},
      {"quorbi-sidecar-01000-4321.scope", false, 0, 0},
      {"quorbi-sidecar-1000-4321-7.scope", false, 0, 0},
      {"quorbi-sidecar-4294967296-1.scope", false, 0, 0},
      {"quorbi-sidecar-x-1.scope", false, 0, 0},
      {"other-1000-4321.scope", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    uid_t person = 77;
    pid_t pid = 77;
    EXPECT_EQ(SidecarScope::parseUnitName(row.name, person, pid), row.read);
    EXPECT_EQ(person, row.read ? row.person : 77U) << "left alone when not read";
    EXPECT_EQ(pid, row.read ? row.pid : 77);
  }
}

// Not running as quorbi-helper.service (a test, a development run), the
// helper makes no scope: its sidecars stay its children, as without systemd.
TEST(SidecarScope, OutsideItsServiceNoScopeIsMade) {
  EXPECT_FALSE(SidecarScope::enableForService());
  EXPECT_FALSE(SidecarScope::enabled());
  EXPECT_FALSE(SidecarScope::placeInOwnScope(::getpid(), ::getuid()));
  EXPECT_TRUE(SidecarScope::runningSidecars().empty());
}
