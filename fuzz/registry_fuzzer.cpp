// The manager's registry driven through the codec's readers, without sockets: each step decodes a request
// from the input and applies it to one registry, for one of four connections, each of one of two users.
//
// A step is a control byte, then a length byte and that many bytes of request parcel. Bits 0-1 of the control
// byte choose the connection; bits 2-4 the operation: 0-2 register, 3-4 find, 5 list a page, 6 the connection
// closes and a new one of the user that bit 5 chooses takes its place, 7 ping. Bit 6 makes the check of a
// name's holder find it gone, and bit 7 makes that check remove it itself, as the manager's does. After each
// step every name is listed, page by page through the codec, and the bookkeeping is checked against it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/servicemanager/registry.h"

namespace {

using namespace tessil;

constexpr uid_t kUsers[] = {1000, 0};

struct Slot {
  uint64_t id;
  uid_t uid;
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Lists every name through the codec and checks what the registry holds against it.
void checkEverything(const Registry& registry, const Registry::Limits& limits, const Slot (&slots)[4]) {
  std::vector<String16> listed;
  std::vector<const String16*> page;
  bool more = true;
  while (more) {
    const String16 after = listed.empty() ? String16() : listed.back();
    registry.listPage(listed.empty() ? nullptr : &after, &page, &more);
    check(!more || !page.empty());
    Parcel reply;
    check(writeListReply(page, more, &reply) == STATUS_OK);
    std::vector<String16> read;
    bool readMore = false;
    check(readListReply(reply, listed.empty() ? nullptr : &after, page.size(), &read, &readMore) ==
          STATUS_OK);
    check(readMore == more && read.size() == page.size());
    for (String16& name : read) listed.push_back(std::move(name));
  }
  check(listed.size() == registry.size());
  std::map<uint64_t, size_t> namesOf;
  uint64_t charged[2] = {0, 0};
  for (const String16& name : listed) {
    Registry::Found found;
    check(registry.find(slots[0].id, name, false, &found) == STATUS_OK);
    bool live = false;
    for (const Slot& slot : slots) {
      if (slot.id != found.owner) continue;
      live = true;
      charged[slot.uid == kUsers[0] ? 0 : 1] += Registry::nameCost(name);
    }
    check(live);
    check(++namesOf[found.owner] <= limits.namesPerConnection);
  }
  for (int user = 0; user < 2; ++user) {
    check(registry.chargedBytes(kUsers[user]) == charged[user]);
    check(charged[user] <= limits.nameBytesPerUser);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Registry::Limits limits;
  limits.namesPerConnection = 6;
  limits.nameBytesPerUser = 2048;
  Registry registry(limits);
  uint64_t nextId = 16;
  Slot slots[4];
  for (int i = 0; i < 4; ++i) slots[i] = {nextId++, kUsers[i % 2]};
  // The connection that closed takes its slot's place with a new id, as ids are never reused.
  const auto renew = [&](uint64_t id, uid_t uid) {
    for (Slot& slot : slots) {
      if (slot.id == id) slot = {nextId++, uid};
    }
  };

  // More steps would only repeat states that fewer reach, at the cost of a full check after each.
  constexpr int kMostSteps = 64;
  size_t at = 0;
  for (int steps = 0; steps < kMostSteps && at + 2 <= size; ++steps) {
    const uint8_t control = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const Parcel request(data + at + 2, length);
    at += 2 + length;
    Slot& slot = slots[control & 3];
    const uid_t newcomer = kUsers[(control >> 5) & 1];
    switch ((control >> 2) & 7) {
      case 0:
      case 1:
      case 2: {
        RegisterRequest asked;
        if (readRegisterRequest(request, &asked) != STATUS_OK) break;
        const uint64_t self = slot.id;
        const auto ownerIsAlive = [&](uint64_t owner) {
          check(owner != self);
          if ((control & 0x40) == 0) return true;
          if ((control & 0x80) != 0) registry.removeConnection(owner);
          renew(owner, newcomer);
          return false;
        };
        const Status status = registry.registerName(self, slot.uid, asked.name, asked.handle, ownerIsAlive);
        Registry::Found found;
        const Status lookup = registry.find(self, asked.name, false, &found);
        if (status == STATUS_OK)
          check(lookup == STATUS_OK && found.owner == self && found.handle == asked.handle);
        if (status == STATUS_ALREADY_EXISTS) check(lookup == STATUS_OK);
        break;
      }
      case 3:
      case 4: {
        FindRequest asked;
        if (readFindRequest(request, &asked) != STATUS_OK) break;
        const bool wantsNew = (asked.flags & kFindWantsNewConnection) != 0;
        Registry::Found found;
        if (registry.find(slot.id, asked.name, wantsNew, &found) != STATUS_OK) break;
        Parcel reply;
        FindReply decoded;
        check(writeFindReply({found.owner, found.handle}, &reply) == STATUS_OK);
        check(readFindReply(reply, &decoded) == STATUS_OK);
        check(decoded.process == found.owner && decoded.handle == found.handle);
        if (found.needsConnection) registry.markReached(slot.id, found.owner);
        check(registry.find(slot.id, asked.name, false, &found) == STATUS_OK && !found.needsConnection);
        break;
      }
      case 5: {
        ListRequest asked;
        if (readListRequest(request, &asked) != STATUS_OK) break;
        std::vector<const String16*> page;
        bool more = false;
        registry.listPage(asked.after ? &*asked.after : nullptr, &page, &more);
        for (const String16* name : page) check(!asked.after || *asked.after < *name);
        break;
      }
      case 6:
        registry.removeConnection(slot.id);
        renew(slot.id, newcomer);
        break;
      default:
        check(readPingRequest(request) == STATUS_OK);
        break;
    }
    checkEverything(registry, limits, slots);
  }
  return 0;
}
