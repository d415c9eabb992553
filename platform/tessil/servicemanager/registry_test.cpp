/*
 * Drives Registry through its public calls only, mostly as tables whose steps run in order on one
 * registry. Each step sees what the earlier ones left, and SCOPED_TRACE names the step that fails.
 * The cases cover why a name is refused, the per-user byte budget and its refund, and removal of a
 * holder found gone. They also cover when a client must be given a new connection, connections
 * that only serve, and paging through the sorted names.
 */
#include "tessil/servicemanager/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tessil {
namespace {

// Never finds an owner gone, so a taken name stays taken.
const Registry::OwnerIsAlive kAlive = [](uint64_t) { return true; };

TEST(RegistryTest, NamesAreRefusedForTheReasonTheyGive) {
  Registry::Limits limits;
  // Three, so the table reaches the cap with "a", the longest name and "c"; refused names take no
  // place.
  limits.namesPerConnection = 3;
  Registry registry(limits);
  const struct {
    const char* name;
    uint64_t owner;
    String16 serviceName;
    Status expected;
  } steps[] = {
      {"a name", 1, String16("a"), STATUS_OK},
      {"the longest", 1, String16(std::u16string(kMaxServiceNameLength, u'z')), STATUS_OK},
      {"one unit too long", 1, String16(std::u16string(kMaxServiceNameLength + 1, u'z')), STATUS_BAD_VALUE},
      {"empty", 1, String16(), STATUS_BAD_VALUE},
      {"taken by the same connection", 1, String16("a"), STATUS_ALREADY_EXISTS},
      {"taken by a live owner", 2, String16("a"), STATUS_ALREADY_EXISTS},
      {"the last the connection may hold", 1, String16("c"), STATUS_OK},
      {"one more", 1, String16("d"), STATUS_TOO_MANY_REQUESTS},
      {"another connection is not held back", 2, String16("d"), STATUS_OK},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(registry.registerName(step.owner, 1000, step.serviceName, 7, kAlive), step.expected);
  }
  // Four: "a", the longest name and "c" of connection 1, and "d" of connection 2.
  EXPECT_EQ(registry.size(), 4u);
}

TEST(RegistryTest, AUsersNamesAreBudgetedAndGiveTheirBytesBackWhenTheirConnectionGoes) {
  Registry::Limits limits;
  // A two-unit name costs 160 + 2 * 2 = 164, so 492 in all leaves room for exactly three such
  // names of user 1000.
  limits.nameBytesPerUser = 3 * Registry::nameCost(String16("aa"));
  Registry registry(limits);
  const auto dead = [](uint64_t) { return false; };
  const struct {
    const char* name;
    uint64_t owner;
    uid_t uid;
    const char* serviceName;
    Status expected;
    uint64_t removeFirst = 0;
    Registry::OwnerIsAlive ownerIsAlive = kAlive;
  } steps[] = {
      {"the first of three", 1, 1000, "a1", STATUS_OK},
      {"the second", 1, 1000, "a2", STATUS_OK},
      {"a name of another connection of that user", 2, 1000, "b1", STATUS_OK},
      {"one more over the budget", 1, 1000, "a3", STATUS_NO_MEMORY},
      {"on any of the user's connections", 3, 1000, "c1", STATUS_NO_MEMORY},
      {"another user is not held back", 4, 0, "d1", STATUS_OK},
      {"a gone holder gives its bytes back before the budget is counted", 3, 1000, "b1", STATUS_OK, 0, dead},
      {"the user is at the budget again", 3, 1000, "c2", STATUS_NO_MEMORY},
      {"its first connection has gone", 3, 1000, "c2", STATUS_OK, 1},
      {"and the bytes of both its names came back", 3, 1000, "c3", STATUS_OK},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Trace: a1, a2 and b1 charge 492, so a3 and c1 are refused; dropping gone holder 2 gives 164
    // back before b1 is charged to 3; removing connection 1 gives 328 back, which c2 and c3 then
    // fill.
    if (step.removeFirst != 0) registry.removeConnection(step.removeFirst);
    EXPECT_EQ(registry.registerName(step.owner, step.uid, String16(step.serviceName), 1, step.ownerIsAlive),
              step.expected);
    // After each step the charge must stay within the budget.
    EXPECT_LE(registry.chargedBytes(1000), limits.nameBytesPerUser);
  }
  // Connection 3 holds b1, c2 and c3, all of user 1000's 492 bytes.
  registry.removeConnection(3);
  EXPECT_EQ(registry.chargedBytes(1000), 0u);
  EXPECT_EQ(registry.chargedBytes(0), Registry::nameCost(String16("d1")));
}

TEST(RegistryTest, AGoneOwnerIsRemovedWhetherOrNotTheCheckRemovesItItself) {
  for (bool checkRemoves : {true, false}) {
    SCOPED_TRACE(checkRemoves ? "the check removes the owner" : "the check only tells");
    Registry registry;
    ASSERT_EQ(registry.registerName(1, 1000, String16("held"), 1, kAlive), STATUS_OK);
    // A second name shows that the whole holder is removed, not just the contested name.
    ASSERT_EQ(registry.registerName(1, 1000, String16("also held"), 2, kAlive), STATUS_OK);
    // A client that reached the owner, and nothing else: the owner's removal leaves it empty.
    Registry::Found found;
    ASSERT_EQ(registry.find(2, String16("held"), false, &found), STATUS_OK);
    // Client 2 gets an entry linked only to owner 1.
    registry.markReached(2, found.owner);
    int checks = 0;
    const auto gone = [&](uint64_t owner) {
      ++checks;
      // When the callback removes the owner itself, the removeConnection that registerName then
      // calls finds nothing and returns.
      if (checkRemoves) registry.removeConnection(owner);
      return false;
    };
    EXPECT_EQ(registry.registerName(3, 1000, String16("held"), 9, gone), STATUS_OK);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(registry.find(2, String16("also held"), false, &found), STATUS_NAME_NOT_FOUND);
    ASSERT_EQ(registry.find(2, String16("held"), false, &found), STATUS_OK);
    EXPECT_EQ(found.owner, 3u);
    EXPECT_EQ(found.handle, 9u);
    // Client 2's link went with owner 1, and connection 3 was never marked reached.
    EXPECT_TRUE(found.needsConnection);
    EXPECT_EQ(registry.size(), 1u);
    // Only "held" is charged now: 160 + 4 * 2 = 168.
    EXPECT_EQ(registry.chargedBytes(1000), Registry::nameCost(String16("held")));
  }
}

TEST(RegistryTest, AClientIsGivenOneConnectionPerProcessUntilEitherGoes) {
  Registry registry;
  ASSERT_EQ(registry.registerName(1, 1000, String16("a"), 41, kAlive), STATUS_OK);
  ASSERT_EQ(registry.registerName(1, 1000, String16("b"), 42, kAlive), STATUS_OK);
  ASSERT_EQ(registry.registerName(5, 1000, String16("c"), 7, kAlive), STATUS_OK);
  // Marks made before a step apply to its lookup; the connection removed goes before it.
  const struct {
    const char* name;
    uint64_t client;
    const char* service;
    bool wantsNew;
    bool needsConnection;
    uint64_t reachedBefore = 0;
    uint64_t removeFirst = 0;
  } steps[] = {
      {"the first lookup in a process", 2, "a", false, true},
      {"its other service, once given a connection", 2, "b", false, false, 1},
      {"another process", 2, "c", false, true},
      {"a new connection asked for", 2, "a", true, true},
      {"another client", 3, "a", false, true},
      {"a client that is also the owner", 1, "a", false, false, 1},
      {"the other client is unaffected when one goes", 3, "b", false, false, 1, 2},
      {"a client gone and back under a new id", 4, "a", false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Marking comes before removal and lookup: in the step of the owner as client, client 1 marks
    // itself and then needs no connection.
    if (step.reachedBefore != 0) registry.markReached(step.client, step.reachedBefore);
    // Removing client 2 erases it from owner 1's reachedBy, while client 3, which marked owner 1
    // in the same step, keeps its link.
    if (step.removeFirst != 0) registry.removeConnection(step.removeFirst);
    Registry::Found found;
    ASSERT_EQ(registry.find(step.client, String16(step.service), step.wantsNew, &found), STATUS_OK);
    EXPECT_EQ(found.needsConnection, step.needsConnection);
  }
  // A process that goes and registers again under a new id is a new process to every client.
  registry.removeConnection(1);
  // Owner 6 has no reachedBy, so client 3, linked to the removed connection 1, needs a connection
  // again.
  ASSERT_EQ(registry.registerName(6, 1000, String16("a"), 41, kAlive), STATUS_OK);
  registry.markReached(3, 99);  // holds no names: ignored
  ASSERT_EQ(registry.registerName(99, 1000, String16("z"), 1, kAlive), STATUS_OK);
  Registry::Found found;
  for (const char* service : {"a", "z"}) {
    SCOPED_TRACE(service);
    ASSERT_EQ(registry.find(3, String16(service), false, &found), STATUS_OK);
    EXPECT_TRUE(found.needsConnection);
  }
}

TEST(RegistryTest, AServingConnectionIsReachedAsANameHolderIsUntilItGoes) {
  Registry registry;
  registry.markServing(10, 1000);
  ASSERT_EQ(registry.registerName(11, 1000, String16("a"), 1, kAlive), STATUS_OK);
  // Marks and removals made before a step apply to its lookup.
  const struct {
    const char* name;
    uint64_t client;
    uint64_t process;
    bool wantsNew;
    Status expected;
    bool needsConnection = false;
    uint64_t reachedBefore = 0;
    uint64_t removeFirst = 0;
  } steps[] = {
      {"a serving process, the first time", 2, 10, false, STATUS_OK, true},
      {"the same again, once given a connection", 2, 10, false, STATUS_OK, false, 10},
      {"a new connection asked for", 2, 10, true, STATUS_OK, true},
      {"a name holder", 2, 11, false, STATUS_OK, true},
      {"a plain client", 3, 2, false, STATUS_DEAD_OBJECT},
      {"an id never given", 3, 77, false, STATUS_DEAD_OBJECT},
      // A serving process that holds no names stays when the only client that reached it goes.
      {"a serving process after its client went", 3, 10, false, STATUS_OK, true, 0, 2},
      {"a serving process that reached another, after that one went", 3, 10, false, STATUS_OK, true, 0, 11},
      {"a serving process that has gone", 3, 10, false, STATUS_DEAD_OBJECT, false, 0, 10},
  };
  // Serving connection 10 reaches 11, so removing 11 later also unlinks it from 10, which stays
  // because it serves.
  registry.markReached(10, 11);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.reachedBefore != 0) registry.markReached(step.client, step.reachedBefore);
    if (step.removeFirst != 0) registry.removeConnection(step.removeFirst);
    bool needsConnection = false;
    // Trace of the plain client: connection 2 has an entry from its marks but neither serves nor
    // holds names, so reach gives STATUS_DEAD_OBJECT.
    EXPECT_EQ(registry.reach(step.client, step.process, step.wantsNew, &needsConnection), step.expected);
    if (step.expected == STATUS_OK) {
      EXPECT_EQ(needsConnection, step.needsConnection);
    }
  }
  EXPECT_EQ(registry.size(), 0u);
}

TEST(RegistryTest, PagesCoverEveryNameOnceInOrder) {
  Registry registry;
  std::vector<String16> names;
  for (int i = 0; i < 3000; ++i) {
    std::string text = std::to_string(i);
    // Reversed digits give an order unlike registration order; with 40 dots each name is 41 to 44
    // units, counted 90 to 96 bytes on a page.
    std::reverse(text.begin(), text.end());
    names.push_back(String16((text + std::string(40, '.')).c_str()));
    ASSERT_EQ(registry.registerName(1 + i % 3, 1000, names.back(), 1, kAlive), STATUS_OK);
  }
  std::sort(names.begin(), names.end());
  std::vector<String16> listed;
  std::vector<const String16*> page;
  bool more = true;
  size_t pages = 0;
  while (more) {
    const String16 after = listed.empty() ? String16() : listed.back();
    // The first call passes null; each later one starts after the last name listed.
    registry.listPage(listed.empty() ? nullptr : &after, &page, &more);
    ASSERT_FALSE(page.empty());
    uint64_t bytes = 0;
    for (const String16* name : page) bytes += 8 + name->size() * 2;
    // A page keeps adding names while its count is under kListPageBytes, so it passes that by less
    // than one name's count.
    EXPECT_LT(bytes, kListPageBytes + 8 + 2 * kMaxServiceNameLength);
    for (const String16* name : page) listed.push_back(*name);
    ++pages;
  }
  EXPECT_EQ(listed, names);
  EXPECT_GT(pages, 1u);
  // A name that is not registered still marks where the next page starts.
  registry.listPage(&names.back(), &page, &more);
  // After the greatest name nothing follows.
  EXPECT_TRUE(page.empty());
  EXPECT_FALSE(more);
  // names[0] with "!" appended has names[0] as a prefix, so it sorts after it, and it is not
  // registered.
  const String16 between((names[0].toUtf8() + "!").c_str());
  registry.listPage(&between, &page, &more);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(*page.front(), names[1]);
}

}  // namespace
}  // namespace tessil
