// Objects and resolvers that stand in for the IPC layer's in the fuzz targets and the seed writer.
#pragma once

#include "tessil/parcel/iquarn.h"
#include "tessil/parcel/parcel.h"

namespace tessil::fuzz {

/// An object that answers every transaction with STATUS_OK and an empty reply.
class InertObject : public IQuarn {
 public:
  Status sendTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override { return STATUS_OK; }
};

/// Resolves every reference to a new InertObject, or fails every one with STATUS_DEAD_OBJECT.
class StubResolver : public ObjectResolver {
 public:
  explicit StubResolver(bool fails) : fails_(fails) {}
  Status resolve(const ObjectReference&, sp<IQuarn>* object) override {
    if (fails_) return STATUS_DEAD_OBJECT;
    *object = sp<InertObject>::make();
    return STATUS_OK;
  }

 private:
  bool fails_;
};

}  // namespace tessil::fuzz
