#include "tessil/ipc/object_table.h"

namespace tessil {

uint32_t ObjectTable::exportObject(const sp<IQuarn>& object) {
  std::lock_guard guard(lock_);
  const auto known = handleOf_.find(object.get());
  if (known != handleOf_.end()) {
    // The address may be that of an earlier object that is gone: only a live entry for this very object
    // counts.
    const auto entry = exported_.find(known->second);
    if (entry != exported_.end() && entry->second.promote() == object) return known->second;
  }
  if (exported_.size() >= sweepAt_) {
    std::erase_if(exported_, [this](auto& entry) {
      if (entry.second.promote() != nullptr) return false;
      const auto address = handleOf_.find(entry.second.unsafeGet());
      if (address != handleOf_.end() && address->second == entry.first) handleOf_.erase(address);
      return true;
    });
    sweepAt_ = 2 * exported_.size() + 64;
  }
  // 0 is left out, the handle of a placeholder, and ends the process's supply.
  if (nextHandle_ == 0) return 0;
  const uint32_t handle = nextHandle_++;
  exported_.insert_or_assign(handle, wp<IQuarn>(object));
  handleOf_[object.get()] = handle;
  return handle;
}

sp<IQuarn> ObjectTable::find(uint32_t handle) const {
  std::lock_guard guard(lock_);
  const auto found = exported_.find(handle);
  return found == exported_.end() ? sp<IQuarn>() : found->second.promote();
}

}  // namespace tessil
