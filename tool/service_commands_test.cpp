/*
 * Tests narrowToAscii unit by unit, fetchInterfaceDescriptor on each kind of failure, and the
 * exact output of list run through runDovel. ListTest installs a fresh in-process registry as the
 * service manager for each test and removes it afterwards.
 */
#include <gtest/gtest.h>

#include "tool/commands.h"
#include "tool/test_support.h"

using tessil::InProcessServiceDirectory;
using tessil::sp;
using tessil::String16;

namespace {

TEST(NarrowToAsciiTest, Units) {
  struct Case {
    std::u16string units;
    std::string narrowed;
  } const cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"A\u0100B", "AAB"},
      {std::u16string(u"A\0\u0100B", 4), "AB"},
      {u"\u0100\u0101x", "x"},  // nothing came before the first non-ASCII units
      {u"ab\u00e9\u00e9", "abbb"},
      {std::u16string(u"\0\0", 2), ""},
      {u"\u007f\u0080", "\x7f\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(narrowToAscii(String16(c.units)).view(), c.narrowed);
  }
}

TEST(FetchInterfaceDescriptorTest, EmptyOnEveryFailure) {
  EXPECT_TRUE(fetchInterfaceDescriptor(nullptr).empty());
  // A dead service, a refusing status and a null service all give an empty descriptor.
  EXPECT_TRUE(fetchInterfaceDescriptor(sp<FailingService>::make(tessil::STATUS_DEAD_OBJECT)).empty());
  EXPECT_TRUE(fetchInterfaceDescriptor(sp<FailingService>::make(1)).empty());
  // A success whose reply holds no string reads as empty.
  EXPECT_TRUE(fetchInterfaceDescriptor(sp<FailingService>::make(tessil::STATUS_OK)).empty());
  EXPECT_EQ(fetchInterfaceDescriptor(sp<RecordingService>::make(String16("a.IB"))), String16("a.IB"));
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { tessil::installServiceManager(registry_); }
  void TearDown() override { tessil::installServiceManager(nullptr); }
  void add(std::u16string_view name, sp<tessil::IQuarn> service) {
    ASSERT_EQ(registry_->addService(String16(name), service), tessil::STATUS_OK);
  }

  sp<InProcessServiceDirectory> registry_ = sp<InProcessServiceDirectory>::make();
};

TEST_F(ListTest, EmptyRegistry) {
  const DovelRun run = runDovel({"list"});
  EXPECT_EQ(run.out, "Found 0 services:\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// Each line shows one way a descriptor or name is printed: a failing transaction or an empty
// descriptor gives [], and a wide unit repeats the last ASCII unit before it.
TEST_F(ListTest, NamesDescriptorsAndFailures) {
  add(u"A\u0100B", sp<RecordingService>::make(String16("x.IWide")));
  add(std::u16string_view(u"A\0\u0100B", 4), sp<RecordingService>::make(String16(u"d\u00e9sc")));
  add(u"broken", sp<FailingService>::make(tessil::STATUS_DEAD_OBJECT));
  add(u"empty", sp<RecordingService>::make(String16()));
  add(u"refuses", sp<FailingService>::make(5));
  const DovelRun run = runDovel({"list"});
  EXPECT_EQ(run.out,
            "Found 5 services:\n"
            "0\tAB: [ddsc]\n"
            "1\tAAB: [x.IWide]\n"
            "2\tbroken: []\n"
            "3\tempty: []\n"
            "4\trefuses: []\n");
  EXPECT_EQ(run.status, 0);
}

// Twelve services take the index past 9, showing that 10 and 11 are printed with no padding.
TEST_F(ListTest, IndexHasNoPadding) {
  for (char letter = 'a'; letter <= 'l'; ++letter) {
    add(std::u16string(1, static_cast<char16_t>(letter)), sp<RecordingService>::make(String16("d")));
  }
  const DovelRun run = runDovel({"list"});
  EXPECT_NE(run.out.find("\n9\tj: [d]\n10\tk: [d]\n11\tl: [d]\n"), std::string::npos) << run.out;
  // rfind from position 0 checks that the output starts with the count line.
  EXPECT_EQ(run.out.rfind("Found 12 services:\n", 0), 0u);
}

}  // namespace
