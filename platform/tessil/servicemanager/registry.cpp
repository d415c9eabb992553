/*
 * Keeps the service manager's names and the links around them. Names live in a std::map from name
 * to owner and handle. For each connection it keeps the map iterators of its names, the owners it
 * was given connections to, and the clients given one to it, plus each user's byte charge.
 * registerName adds to all of these, and removeConnection undoes them through the stored iterators
 * and both link sets. find and reach only read; markReached records that a client was given a
 * connection, which later lookups consult.
 */
#include "tessil/servicemanager/registry.h"

namespace tessil {

Status Registry::registerName(uint64_t owner, uid_t uid, const String16& name, uint32_t handle,
                              const OwnerIsAlive& ownerIsAlive) {
  if (!isValidServiceName(name)) return STATUS_BAD_VALUE;
  auto self = connections_.find(owner);
  // The connection cap is checked before the name is compared, so a connection at its cap gets
  // STATUS_TOO_MANY_REQUESTS even for a name it already holds.
  if (self != connections_.end() && self->second.names.size() >= limits_.namesPerConnection) {
    return STATUS_TOO_MANY_REQUESTS;
  }
  auto existing = names_.find(name);
  if (existing != names_.end()) {
    const uint64_t holder = existing->second.owner;
    if (holder == owner) return STATUS_ALREADY_EXISTS;
    // The callback may remove the holder, and with it entries of this registry that were found above:
    // nothing found before it is used after it.
    if (!ownerIsAlive || ownerIsAlive(holder)) return STATUS_ALREADY_EXISTS;
    // When the callback has already removed the holder, extract finds nothing and this returns at
    // once.
    removeConnection(holder);
  }
  // The budget is checked only now, since a gone holder of the same user has just given its names back: a
  // service that restarts gets its name again even while its user is at the limit.
  self = connections_.find(owner);
  const bool first = self == connections_.end() || self->second.names.empty();
  const uid_t user = first ? uid : self->second.uid;
  const uint64_t cost = nameCost(name);
  const auto charged = bytesOfUser_.find(user);
  const uint64_t already = charged == bytesOfUser_.end() ? 0 : charged->second;
  // Example: with a budget of 3 * (160 + 2 * 2) = 492 and two two-unit names charged, 328 + 164
  // fits exactly; a fourth such name would make 656 and is refused.
  if (already + cost > limits_.nameBytesPerUser) return STATUS_NO_MEMORY;

  // Nothing holds this key now, so emplace inserts; a std::map iterator survives other inserts and
  // erases, so removeConnection can erase by it later.
  const auto inserted = names_.emplace(name, Registration{owner, handle}).first;
  Connection& connection = connections_[owner];
  connection.uid = user;
  connection.names.push_back(inserted);
  connection.chargedBytes += cost;
  bytesOfUser_[user] = already + cost;
  return STATUS_OK;
}

Status Registry::find(uint64_t client, const String16& name, bool wantsNewConnection, Found* found) const {
  const auto registered = names_.find(name);
  if (registered == names_.end()) return STATUS_NAME_NOT_FOUND;
  found->owner = registered->second.owner;
  found->handle = registered->second.handle;
  found->needsConnection = needsConnection(client, found->owner, wantsNewConnection);
  return STATUS_OK;
}

void Registry::markServing(uint64_t id, uid_t uid) {
  Connection& connection = connections_[id];
  // A connection's user is fixed by whichever comes first, its first name or this.
  if (!connection.serving && connection.names.empty()) connection.uid = uid;
  connection.serving = true;
}

bool Registry::isReachable(uint64_t process) const {
  const auto connection = connections_.find(process);
  return connection != connections_.end() &&
         (connection->second.serving || !connection->second.names.empty());
}

Status Registry::reach(uint64_t client, uint64_t process, bool wantsNewConnection,
                       bool* needsConnection) const {
  if (!isReachable(process)) return STATUS_DEAD_OBJECT;
  *needsConnection = this->needsConnection(client, process, wantsNewConnection);
  return STATUS_OK;
}

bool Registry::needsConnection(uint64_t client, uint64_t owner, bool wantsNewConnection) const {
  const auto asker = connections_.find(client);
  return wantsNewConnection || asker == connections_.end() || !asker->second.reached.contains(owner);
}

void Registry::markReached(uint64_t client, uint64_t owner) {
  if (!isReachable(owner)) return;
  // References to the elements of an unordered_map survive the rehash that adding the client may cause.
  const auto target = connections_.find(owner);
  // isReachable has just found the owner's entry, so target is never end here.
  Connection& ownerEntry = target->second;
  connections_[client].reached.insert(owner);
  ownerEntry.reachedBy.insert(client);
}

void Registry::listPage(const String16* after, std::vector<const String16*>* page, bool* more) const {
  page->clear();
  auto from = after != nullptr ? names_.upper_bound(*after) : names_.begin();
  uint64_t bytes = 0;
  // The byte count is tested before a name is added, so a page passes kListPageBytes by less than
  // one name; a name of 44 units counts 8 + 88 = 96.
  for (; from != names_.end() && bytes < kListPageBytes; ++from) {
    page->push_back(&from->first);
    bytes += 8 + uint64_t{from->first.size()} * 2;
  }
  *more = from != names_.end();
}

void Registry::removeConnection(uint64_t id) {
  // Extracting first takes the entry out of connections_, so dropIfUnused and the lookups in the
  // loops below never find it while its sets are walked.
  auto node = connections_.extract(id);
  if (node.empty()) return;
  Connection& gone = node.mapped();
  for (const Names::iterator& name : gone.names) names_.erase(name);
  if (gone.chargedBytes != 0) {
    const auto user = bytesOfUser_.find(gone.uid);
    // A user's entry goes when its charge reaches zero, and chargedBytes then reports 0 from the
    // missing entry.
    if (user != bytesOfUser_.end() && (user->second -= gone.chargedBytes) == 0) bytesOfUser_.erase(user);
  }
  for (uint64_t owner : gone.reached) {
    const auto other = connections_.find(owner);
    if (other == connections_.end()) continue;
    other->second.reachedBy.erase(id);
    // A peer that kept only this link loses its entry; one that serves or holds names stays.
    dropIfUnused(owner);
  }
  for (uint64_t client : gone.reachedBy) {
    const auto other = connections_.find(client);
    if (other == connections_.end()) continue;
    other->second.reached.erase(id);
    dropIfUnused(client);
  }
}

uint64_t Registry::chargedBytes(uid_t uid) const {
  const auto user = bytesOfUser_.find(uid);
  return user == bytesOfUser_.end() ? 0 : user->second;
}

void Registry::dropIfUnused(uint64_t id) {
  const auto entry = connections_.find(id);
  if (entry != connections_.end() && !entry->second.serving && entry->second.names.empty() &&
      entry->second.reached.empty() && entry->second.reachedBy.empty()) {
    connections_.erase(entry);
  }
}

}  // namespace tessil
