#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "tessil/base/ref_base.h"
#include "tessil/parcel/iquarn.h"

namespace tessil {

/// The objects of this process that were passed to others, by handle. An entry is weak: the process keeps
/// its objects alive itself, and a handle whose object is gone names nothing. Handles are never reused, so
/// that a reference to an object that is gone can never reach another one. Thread-safe; its lock is a leaf.
class ObjectTable {
 public:
  /// The handle of `object`, exporting it the first time; 0 once the process has given out every handle.
  uint32_t exportObject(const sp<IQuarn>& object);
  /// The exported object with that handle while it lives; null when there is none or it is gone.
  sp<IQuarn> find(uint32_t handle) const;

 private:
  mutable std::mutex lock_;
  uint32_t nextHandle_ = 1;
  std::unordered_map<uint32_t, wp<IQuarn>> exported_;
  std::unordered_map<const IQuarn*, uint32_t> handleOf_;
  // The table is swept of entries whose objects are gone when it reaches this size.
  size_t sweepAt_ = 64;
};

}  // namespace tessil
