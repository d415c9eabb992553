/*
 * Tests the process's one ObjectRuntime: exported objects keep stable handles that are never
 * reused and are held weakly, references naming this process resolve to its live object or to one
 * whose calls fail, and flattening writes a remote object's owner into the parcel bytes. Both
 * tests share the runtime that is never destroyed, so the second restores the process id it
 * changes.
 */
#include "tessil/ipc/object_runtime.h"

#include <gtest/gtest.h>

#include "tessil/ipc/remote_quarn.h"

namespace tessil {
namespace {

sp<IQuarn> makeObject() {
  return sp<LocalService>::make(String16("tessil.test.IObject"),
                                [](uint32_t, const Parcel&, Parcel*) { return STATUS_OK; });
}

TEST(ObjectRuntimeTest, AnExportedObjectKeepsOneHandleWhileItsProcessKeepsItAndNoHandleIsReused) {
  ObjectRuntime& runtime = ObjectRuntime::instance();
  sp<IQuarn> kept = makeObject();
  const uint32_t handle = runtime.exportObject(kept);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(runtime.exportObject(kept), handle);
  EXPECT_EQ(runtime.exportedObject(handle), kept);
  EXPECT_EQ(runtime.exportedObject(0), nullptr);

  // Many objects that come and go, enough to sweep the table: none takes an old handle, and the kept object
  // keeps its own.
  uint32_t last = handle;
  // 300 exports pass the first sweep size of 64. Each object's only strong reference is the
  // temporary, so it is gone once exportObject returns, and the sweep drops it without its handle
  // coming back.
  for (int i = 0; i < 300; ++i) {
    const uint32_t next = runtime.exportObject(makeObject());
    EXPECT_GT(next, last);
    EXPECT_EQ(runtime.exportedObject(next), nullptr) << "the entry is weak: the object is gone";
    last = next;
  }
  EXPECT_EQ(runtime.exportObject(kept), handle);
  kept.clear();
  EXPECT_EQ(runtime.exportedObject(handle), nullptr);
}

TEST(ObjectRuntimeTest, ReferencesResolveToThisProcesssObjectsOrToObjectsThatNameTheirOwner) {
  ObjectRuntime& runtime = ObjectRuntime::instance();
  const uint64_t before = runtime.ownProcess();
  // resolve compares a reference's process with ownProcess, so this id makes references name local
  // exports without starting the serving thread.
  runtime.setOwnProcess(0x8000000000000042);
  sp<IQuarn> kept = makeObject();
  sp<IQuarn> gone = makeObject();
  const uint32_t keptHandle = runtime.exportObject(kept);
  const uint32_t goneHandle = runtime.exportObject(gone);
  gone.clear();

  sp<IQuarn> resolved;
  ASSERT_EQ(runtime.resolve({0x8000000000000042, keptHandle}, &resolved), STATUS_OK);
  EXPECT_EQ(resolved, kept);
  // A gone handle resolves to a RemoteQuarn with no connection.
  ASSERT_EQ(runtime.resolve({0x8000000000000042, goneHandle}, &resolved), STATUS_OK);
  Parcel request, reply;
  EXPECT_EQ(resolved->sendTransaction(1, request, &reply, 0), STATUS_DEAD_OBJECT);
  EXPECT_EQ(runtime.resolve({0, keptHandle}, &resolved), STATUS_BAD_VALUE);

  // Written into a parcel, a remote object names its owner; one that no manager named cannot be written.
  const sp<IQuarn> remote(new RemoteQuarn(nullptr, 7, 0x8000000000000099));
  Parcel parcel;
  ASSERT_EQ(parcel.writeStrongQuarn(remote), STATUS_OK);
  std::vector<uint8_t> bytes;
  // A remote object is written as its own reference, not exported; its 16 bytes are the parcel's
  // whole data.
  ASSERT_EQ(runtime.flattenObjects(parcel, &bytes), STATUS_OK);
  uint8_t expected[16];
  Parcel::encodeObjectReference({0x8000000000000099, 7}, expected);
  EXPECT_EQ(std::vector<uint8_t>(expected, expected + 16), bytes);
  Parcel unnamed;
  ASSERT_EQ(unnamed.writeStrongQuarn(sp<IQuarn>(new RemoteQuarn(nullptr, 7))), STATUS_OK);
  EXPECT_EQ(runtime.flattenObjects(unnamed, &bytes), STATUS_INVALID_OPERATION);
  runtime.setOwnProcess(before);
}

}  // namespace
}  // namespace tessil
