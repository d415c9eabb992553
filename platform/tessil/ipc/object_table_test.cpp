#include "tessil/ipc/object_table.h"

#include <gtest/gtest.h>

#include "tessil/ipc/quarn.h"

namespace tessil {
namespace {

sp<IQuarn> makeObject() {
  return sp<LocalService>::make(String16("tessil.test.IObject"),
                                [](uint32_t, const Parcel&, Parcel*) { return STATUS_OK; });
}

TEST(ObjectTableTest, AnExportedObjectKeepsOneHandleWhileItsProcessKeepsItAndNoHandleIsReused) {
  ObjectTable table;
  sp<IQuarn> kept = makeObject();
  const uint32_t handle = table.exportObject(kept);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(table.exportObject(kept), handle);
  EXPECT_EQ(table.find(handle), kept);
  EXPECT_EQ(table.find(0), nullptr);

  // Many objects that come and go, enough to sweep the table: none takes an old handle, and the kept object
  // keeps its own.
  uint32_t last = handle;
  for (int i = 0; i < 300; ++i) {
    const uint32_t next = table.exportObject(makeObject());
    EXPECT_GT(next, last);
    EXPECT_EQ(table.find(next), nullptr) << "the entry is weak: the object is gone";
    last = next;
  }
  EXPECT_EQ(table.exportObject(kept), handle);
  kept.clear();
  EXPECT_EQ(table.find(handle), nullptr);
}

}  // namespace
}  // namespace tessil
