/*
 * Tests the wire format and reading rules of Parcel: exact little-endian byte layouts for many
 * value kinds, round trips, and refusal of short or malformed input with the cursor left in place.
 * It also covers well-formed UTF-8 checks, ownership of file descriptors as parcels are sent and
 * received, local versus resolved object references, the hex-dump printer, and size-prefixed
 * records. Small helpers copy raw bytes, count open descriptors through /proc/self/fd and compare
 * files by device and inode. Sweep tests truncate, mutate and flip the bytes of a sample parcel
 * and run a fixed sequence of reads that checks the cursor stays within the data.
 */
#include "tessil/parcel/parcel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tessil/parcel/iquarn.h"

namespace tessil {
namespace {

// Copies the parcel's written bytes, dataSize() of them starting at data(), so whole layouts can
// be compared with EXPECT_EQ.
std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// Minimal object for tests that need a non-null reference; its transaction returns STATUS_OK
// without touching the reply.
class InertObject : public IQuarn {
 public:
  Status sendTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override { return STATUS_OK; }
};

// Opens a read-only descriptor with close-on-exec set; each call adds one entry to the process's
// descriptor table, which the ownership tests count.
UniqueFd openDevNull() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// The directory iterator holds a descriptor of its own while it runs, but it does so on every
// call, so only differences between two counts carry meaning.
size_t openDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// True when FD_CLOEXEC is set, so a descriptor handed out by the parcel would not pass into a
// child program after exec.
bool closesOnExec(const UniqueFd& descriptor) {
  return (::fcntl(descriptor.get(), F_GETFD) & FD_CLOEXEC) != 0;
}

// Two descriptors name the same file when device and inode match, which shows that a duplicate
// still points at the original; false if either fstat fails.
bool sameFile(int a, int b) {
  struct stat first, second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Renders a parcel through its stream operator into a string for exact comparison.
std::string printed(const Parcel& parcel) {
  StringTextOutput stream;
  stream << parcel;
  return stream.text();
}

// Each case writes one value into a fresh parcel and compares every byte; words are little-endian
// and each value ends on a 4-byte boundary. For example "AB" is the count word 2, the units 'A'
// and 'B' of 2 bytes each, a 0 unit, then 2 padding bytes, 12 bytes in all.
TEST(ParcelTest, LayoutByteForByte) {
  const struct {
    const char* name;
    void (*write)(Parcel&);
    // name labels a failure through SCOPED_TRACE, write fills the parcel, and bytes is its whole
    // expected content.
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"int32", [](Parcel& p) { p.writeInt32(0x01020304); }, {4, 3, 2, 1}},
      {"negative int32", [](Parcel& p) { p.writeInt32(-2); }, {0xfe, 0xff, 0xff, 0xff}},
      {"empty string", [](Parcel& p) { p.writeString16(String16("")); }, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one unit", [](Parcel& p) { p.writeString16(String16("A")); }, {1, 0, 0, 0, 'A', 0, 0, 0}},
      {"two units pad to 4",
       [](Parcel& p) { p.writeString16(String16("AB")); },
       {2, 0, 0, 0, 'A', 0, 'B', 0, 0, 0, 0, 0}},
      {"three units need no padding",
       [](Parcel& p) { p.writeString16(String16(u"a\u00e9\U0001F600")); },
       {4, 0, 0, 0, 'a', 0, 0xe9, 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0, 0, 0}},
      {"interface token is a string",
       [](Parcel& p) { p.writeInterfaceToken(String16("x.I")); },
       {3, 0, 0, 0, 'x', 0, '.', 0, 'I', 0, 0, 0}},
      {"null string", [](Parcel& p) { p.writeNullString16(); }, {0xff, 0xff, 0xff, 0xff}},
      {"null object", [](Parcel& p) { p.writeNullStrongQuarn(); }, {'n', 'u', 'l', 'l', 0, 0, 0, 0}},
      {"null object as a reference",
       [](Parcel& p) { p.writeStrongQuarn(nullptr); },
       {'n', 'u', 'l', 'l', 0, 0, 0, 0}},
      {"raw bytes padded", [](Parcel& p) { p.writePadded("xyz", 3); }, {'x', 'y', 'z', 0}},
      {"int64 low word first",
       [](Parcel& p) { p.writeInt64(-2); },
       {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"uint64", [](Parcel& p) { p.writeUint64(0x0102030405060708); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"bool", [](Parcel& p) { p.writeBool(true); }, {1, 0, 0, 0}},
      {"double", [](Parcel& p) { p.writeDouble(-2.0); }, {0, 0, 0, 0, 0, 0, 0, 0xc0}},
      {"empty byte array", [](Parcel& p) { p.writeByteArray(nullptr, 0); }, {0, 0, 0, 0}},
      {"byte array padded",
       [](Parcel& p) { p.writeByteArray(reinterpret_cast<const uint8_t*>("abcde"), 5); },
       {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
      {"empty UTF-8 string", [](Parcel& p) { p.writeUtf8String(""); }, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"UTF-8 string, its 0 byte fills the word",
       [](Parcel& p) { p.writeUtf8String("abc"); },
       {3, 0, 0, 0, 'a', 'b', 'c', 0}},
      {"UTF-8 string, its 0 byte starts a word",
       [](Parcel& p) { p.writeUtf8String("\xc3\xa9\xc3\xa9"); },
       {4, 0, 0, 0, 0xc3, 0xa9, 0xc3, 0xa9, 0, 0, 0, 0}},
      {"object placeholder",
       [](Parcel& p) { p.writeStrongQuarn(sp<InertObject>::make()); },
       {'o', 'b', 'j', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"descriptors indexed in order",
       [](Parcel& p) {
         // A descriptor is stored as a 'file' tag word followed by its index among the parcel's
         // descriptors, 0 then 1, not by the descriptor number itself.
         p.writeFileDescriptor(openDevNull());
         p.writeFileDescriptor(openDevNull());
       },
       {'f', 'i', 'l', 'e', 0, 0, 0, 0, 'f', 'i', 'l', 'e', 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parcel per case keeps descriptor indexes and object offsets starting from zero.
    Parcel parcel;
    c.write(parcel);
    // Comparing whole vectors also catches extra trailing bytes, not only wrong ones.
    EXPECT_EQ(bytesOf(parcel), c.bytes);
  }
}

// Plain values carry no tags, so the reads must follow the writer's sequence exactly, starting
// with the interface token.
TEST(ParcelTest, ReadsBackWhatWasWritten) {
  Parcel parcel;
  parcel.writeInterfaceToken(String16("a.IThing"));
  parcel.writeInt32(-7);
  // The embedded 0 unit checks that the length comes from the count word, not from a terminator.
  parcel.writeString16(String16(std::u16string_view(u"z\0y", 3)));
  parcel.writeNullString16();
  parcel.writeNullStrongQuarn();
  parcel.writeUint32(0xdeadbeef);

  EXPECT_TRUE(parcel.enforceInterface(String16("a.IThing")));
  EXPECT_EQ(parcel.readInt32(), -7);
  EXPECT_EQ(parcel.readString16().view(), std::u16string_view(u"z\0y", 3));
  // Seeded with a value so the test proves that reading a null string resets the optional instead
  // of leaving it alone.
  std::optional<String16> absent = String16("stale");
  EXPECT_EQ(parcel.readNullableString16(&absent), STATUS_OK);
  EXPECT_FALSE(absent.has_value());
  EXPECT_EQ(parcel.readNullStrongQuarn(), STATUS_OK);
  uint32_t last = 0;
  EXPECT_EQ(parcel.readUint32(&last), STATUS_OK);
  EXPECT_EQ(last, 0xdeadbeef);
  // Reading past the end fails with STATUS_NOT_ENOUGH_DATA and leaves the output at 99; the
  // value-returning overload gives 0 instead.
  int32_t beyond = 99;
  EXPECT_EQ(parcel.readInt32(&beyond), STATUS_NOT_ENOUGH_DATA);
  EXPECT_EQ(beyond, 99);
  EXPECT_EQ(parcel.readInt32(), 0);
}

// An object reference entry takes 16 bytes: the 'objt' tag, the 32-bit handle, then the 64-bit
// process, both little-endian.
TEST(ParcelTest, EncodesAnObjectReference) {
  uint8_t entry[16] = {};
  Parcel::encodeObjectReference({0x0102030405060708, 0x0a0b0c0d}, entry);
  const std::vector<uint8_t> expected = {'o', 'b', 'j', 't', 0x0d, 0x0c, 0x0b, 0x0a, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::vector<uint8_t>(entry, entry + 16), expected);
}

// Round-trips the extremes of the 64-bit types, both bools, negative zero and infinity, a byte
// array holding 0 and 0xff, and a UTF-8 string with an embedded 0 byte.
TEST(ParcelTest, ReadsBackWhatWasWrittenOfTheWiderValues) {
  const std::vector<uint8_t> bytes = {0, 0xff, 7};
  Parcel parcel;
  parcel.writeInt64(std::numeric_limits<int64_t>::min());
  parcel.writeUint64(std::numeric_limits<uint64_t>::max());
  parcel.writeBool(false);
  parcel.writeBool(true);
  parcel.writeDouble(-0.0);
  parcel.writeDouble(std::numeric_limits<double>::infinity());
  parcel.writeByteArray(bytes.data(), bytes.size());
  parcel.writeUtf8String(std::string_view("a\0\xf0\x9f\x98\x80", 6));

  int64_t signedValue = 0;
  uint64_t unsignedValue = 0;
  // Seeded opposite to what was written, so a read that left its output alone would fail.
  bool flags[2] = {true, false};
  double numbers[2] = {};
  std::vector<uint8_t> readBytes;
  std::string text;
  EXPECT_EQ(parcel.readInt64(&signedValue), STATUS_OK);
  EXPECT_EQ(parcel.readUint64(&unsignedValue), STATUS_OK);
  EXPECT_EQ(parcel.readBool(&flags[0]), STATUS_OK);
  EXPECT_EQ(parcel.readBool(&flags[1]), STATUS_OK);
  EXPECT_EQ(parcel.readDouble(&numbers[0]), STATUS_OK);
  EXPECT_EQ(parcel.readDouble(&numbers[1]), STATUS_OK);
  EXPECT_EQ(parcel.readByteArray(&readBytes), STATUS_OK);
  EXPECT_EQ(parcel.readUtf8String(&text), STATUS_OK);
  // Nothing left over shows that each read also consumed its value's padding.
  EXPECT_EQ(parcel.dataAvailable(), 0u);
  EXPECT_EQ(signedValue, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(unsignedValue, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(flags[0]);
  EXPECT_TRUE(flags[1]);
  // Negative zero compares equal to 0.0, so signbit is needed to show that the sign bit survived.
  EXPECT_TRUE(numbers[0] == 0.0 && std::signbit(numbers[0]));
  EXPECT_EQ(numbers[1], std::numeric_limits<double>::infinity());
  EXPECT_EQ(readBytes, bytes);
  EXPECT_EQ(text, std::string_view("a\0\xf0\x9f\x98\x80", 6));
}

// Every read of a malformed or short value fails and leaves the cursor where it was.
TEST(ParcelTest, BadOrShortValuesAreRefused) {
  // Each lambda declares its own output, so reads of different types fit behind the one
  // std::function signature of the table.
  const auto int64Read = [](const Parcel& p) {
    int64_t value;
    return p.readInt64(&value);
  };
  const auto boolRead = [](const Parcel& p) {
    bool value;
    return p.readBool(&value);
  };
  const auto byteArrayRead = [](const Parcel& p) {
    std::vector<uint8_t> bytes;
    return p.readByteArray(&bytes);
  };
  const auto utf8Read = [](const Parcel& p) {
    std::string text;
    return p.readUtf8String(&text);
  };
  const auto objectRead = [](const Parcel& p) {
    sp<IQuarn> object;
    return p.readStrongQuarn(&object);
  };
  const auto descriptorRead = [](const Parcel& p) {
    UniqueFd descriptor;
    return p.readFileDescriptor(&descriptor);
  };
  const struct {
    const char* name;
    std::function<Status(const Parcel&)> read;
    std::vector<uint8_t> bytes;
    // STATUS_NOT_ENOUGH_DATA marks input that ends too early; STATUS_BAD_VALUE marks invalid
    // content such as a bool other than 0 or 1, a negative count, or a tag that does not match the
    // read.
    Status status;
  } cases[] = {
      {"int64 of 7 bytes", int64Read, {1, 2, 3, 4, 5, 6, 7}, STATUS_NOT_ENOUGH_DATA},
      {"bool 2", boolRead, {2, 0, 0, 0}, STATUS_BAD_VALUE},
      {"bool -1", boolRead, {0xff, 0xff, 0xff, 0xff}, STATUS_BAD_VALUE},
      {"bool of 3 bytes", boolRead, {1, 0, 0}, STATUS_NOT_ENOUGH_DATA},
      {"byte array of count -1", byteArrayRead, {0xff, 0xff, 0xff, 0xff}, STATUS_BAD_VALUE},
      {"byte array of the largest count",
       byteArrayRead,
       {0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4},
       STATUS_NOT_ENOUGH_DATA},
      {"byte array one short", byteArrayRead, {5, 0, 0, 0, 1, 2, 3, 4}, STATUS_NOT_ENOUGH_DATA},
      {"UTF-8 string of count -1", utf8Read, {0xff, 0xff, 0xff, 0xff}, STATUS_BAD_VALUE},
      {"UTF-8 string of the largest count",
       utf8Read,
       {0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0},
       STATUS_NOT_ENOUGH_DATA},
      {"UTF-8 string without its 0 byte", utf8Read, {4, 0, 0, 0, 'a', 'b', 'c', 'd'}, STATUS_NOT_ENOUGH_DATA},
      {"UTF-8 string not ended by 0", utf8Read, {3, 0, 0, 0, 'a', 'b', 'c', 'd'}, STATUS_BAD_VALUE},
      {"object entry cut short", objectRead, {'o', 'b', 'j', 't', 0, 0, 0, 0}, STATUS_NOT_ENOUGH_DATA},
      {"object tag cut short", objectRead, {'o', 'b'}, STATUS_NOT_ENOUGH_DATA},
      {"null object with a word other than 0",
       objectRead,
       {'n', 'u', 'l', 'l', 1, 0, 0, 0},
       STATUS_BAD_VALUE},
      {"object of another tag", objectRead, {'f', 'i', 'l', 'e', 0, 0, 0, 0}, STATUS_BAD_VALUE},
      {"descriptor of another tag", descriptorRead, {'o', 'b', 'j', 't', 0, 0, 0, 0}, STATUS_BAD_VALUE},
      {"descriptor the parcel does not hold",
       descriptorRead,
       {'f', 'i', 'l', 'e', 0, 0, 0, 0},
       STATUS_BAD_VALUE},
      {"descriptor entry cut short", descriptorRead, {'f', 'i', 'l', 'e', 0, 0}, STATUS_NOT_ENOUGH_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapping raw bytes gives a parcel that holds no descriptors, which is why a 'file' entry
    // with index 0 is refused.
    Parcel parcel(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.read(parcel), c.status);
    EXPECT_EQ(parcel.dataPosition(), 0u);
  }
}

// Each case is tried twice: writing must accept only well-formed UTF-8, and reading hand-built
// bytes must apply the same rule.
TEST(ParcelTest, OnlyWellFormedUtf8IsWrittenOrRead) {
  const struct {
    const char* name;
    std::string text;
    bool wellFormed;
  } cases[] = {
      {"U+007F", "\x7f", true},
      {"U+0080", "\xc2\x80", true},
      {"U+07FF", "\xdf\xbf", true},
      {"U+0800", "\xe0\xa0\x80", true},
      {"U+D7FF", "\xed\x9f\xbf", true},
      {"U+E000", "\xee\x80\x80", true},
      {"U+FFFF", "\xef\xbf\xbf", true},
      {"U+10000", "\xf0\x90\x80\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"overlong 2 bytes", "\xc1\xbf", false},
      {"overlong 3 bytes", "\xe0\x9f\xbf", false},
      {"overlong 4 bytes", "\xf0\x8f\xbf\xbf", false},
      {"first surrogate", "\xed\xa0\x80", false},
      {"last surrogate", "\xed\xbf\xbf", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"lead FF", "\xff", false},
      {"lone continuation", "a\x80", false},
      {"cut short at the end", "a\xe2\x82", false},
      {"cut short by an ASCII byte",
       "\xe2\x82"
       "a",
       false},
      {"bad third byte of 4", "\xf0\x9f\x28\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel written;
    EXPECT_EQ(written.writeUtf8String(c.text), c.wellFormed ? STATUS_OK : STATUS_BAD_VALUE);
    if (!c.wellFormed) {
      // A refused write leaves the parcel empty, with no partial count word left behind.
      EXPECT_EQ(written.dataSize(), 0u);
    }

    Parcel received;
    // Builds the received form by hand, count word then the bytes with their 0 byte, padded, so
    // malformed text reaches the reader without passing writeUtf8String's check.
    received.writeInt32(static_cast<int32_t>(c.text.size()));
    received.writePadded(c.text.data(), c.text.size() + 1);
    // Seeded text shows that a refused read leaves both the output and the cursor alone.
    std::string text = "stale";
    EXPECT_EQ(received.readUtf8String(&text), c.wellFormed ? STATUS_OK : STATUS_BAD_VALUE);
    EXPECT_EQ(text, c.wellFormed ? c.text : "stale");
    // On success the cursor lands exactly at dataSize, so the read consumed the padding too.
    EXPECT_EQ(received.dataPosition(), c.wellFormed ? received.dataSize() : 0u);
  }
}

// Duplicated descriptors are owned by the parcel; one taken out by a read becomes the caller's,
// and the parcel closes only the rest when destroyed.
TEST(ParcelDescriptorTest, TheParcelClosesWhatWasNotTaken) {
  const UniqueFd original = openDevNull();
  const size_t before = openDescriptorCount();
  UniqueFd taken;
  {
    Parcel parcel;
    EXPECT_EQ(parcel.writeDupFileDescriptor(original.get()), STATUS_OK);
    EXPECT_EQ(parcel.writeDupFileDescriptor(original.get()), STATUS_OK);
    EXPECT_EQ(parcel.descriptorCount(), 2u);
    // Two duplicates raise the count by two while the original stays open.
    EXPECT_EQ(openDescriptorCount(), before + 2);
    // Position 8 is the start of the second 8-byte 'file' entry, index 1.
    parcel.setDataPosition(8);
    ASSERT_EQ(parcel.readFileDescriptor(&taken), STATUS_OK);
    EXPECT_TRUE(sameFile(taken.get(), original.get()));
    EXPECT_TRUE(closesOnExec(taken));
    // A descriptor already taken cannot be read twice: the second read is refused and the cursor
    // stays on the entry.
    parcel.setDataPosition(8);
    UniqueFd again;
    EXPECT_EQ(parcel.readFileDescriptor(&again), STATUS_BAD_VALUE);
    EXPECT_EQ(parcel.dataPosition(), 8u);
  }
  // Destroying the parcel closed only the untaken duplicate; the taken one stays open until reset.
  EXPECT_EQ(openDescriptorCount(), before + 1);
  taken.reset();
  EXPECT_EQ(openDescriptorCount(), before);
}

// Fills the parcel up to kMaxParcelDescriptors, then checks that more writes fail with
// STATUS_MESSAGE_TOO_LARGE and leave data size and descriptor count unchanged.
TEST(ParcelDescriptorTest, ARefusedDescriptorIsClosed) {
  const UniqueFd kept = openDevNull();
  Parcel parcel;
  for (size_t i = 0; i < kMaxParcelDescriptors; ++i)
    ASSERT_EQ(parcel.writeFileDescriptor(openDevNull()), STATUS_OK);
  // Counted before oneMore is opened, so the same count after the refusals shows the moved-in
  // descriptor was closed and the dup attempt left no new one.
  const size_t before = openDescriptorCount();
  const size_t size = parcel.dataSize();
  UniqueFd oneMore = openDevNull();
  EXPECT_EQ(parcel.writeFileDescriptor(std::move(oneMore)), STATUS_MESSAGE_TOO_LARGE);
  EXPECT_EQ(parcel.writeDupFileDescriptor(kept.get()), STATUS_MESSAGE_TOO_LARGE);
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_EQ(parcel.dataSize(), size);
  EXPECT_EQ(parcel.descriptorCount(), kMaxParcelDescriptors);

  Parcel empty;
  // An empty descriptor is refused as STATUS_BAD_VALUE, while duplicating -1 passes the system
  // error through as -EBADF; neither writes any bytes.
  EXPECT_EQ(empty.writeFileDescriptor(UniqueFd()), STATUS_BAD_VALUE);
  EXPECT_EQ(empty.writeDupFileDescriptor(-1), -EBADF);
  EXPECT_EQ(empty.dataSize(), 0u);
  EXPECT_EQ(empty.descriptorCount(), 0u);
}

// A parcel sent keeps its descriptors (copies travel); a reply hands them over; the parcel received
// adopts them.
TEST(ParcelDescriptorTest, DescriptorsTravelAsTheTransportMovesThem) {
  const size_t before = openDescriptorCount();
  Parcel sent;
  ASSERT_EQ(sent.writeFileDescriptor(openDevNull()), STATUS_OK);
  ASSERT_EQ(sent.writeFileDescriptor(openDevNull()), STATUS_OK);
  std::vector<UniqueFd> copies;
  // The copies for the transport are made while the sent parcel keeps its own two, so four
  // descriptors are open.
  ASSERT_EQ(sent.duplicateDescriptors(&copies), STATUS_OK);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE(closesOnExec(copies[0]) && closesOnExec(copies[1]));
  EXPECT_EQ(openDescriptorCount(), before + 4);

  Parcel received;
  // setData gives the receiver the bytes, and adoptDescriptors supplies the descriptors that its
  // 'file' entries index.
  received.setData(sent.data(), sent.dataSize());
  received.adoptDescriptors(std::move(copies));
  UniqueFd second;
  received.setDataPosition(8);
  ASSERT_EQ(received.readFileDescriptor(&second), STATUS_OK);
  std::vector<UniqueFd> fromReceived;
  // Duplicating from the received parcel is refused here and leaves the vector empty.
  EXPECT_EQ(received.duplicateDescriptors(&fromReceived), STATUS_BAD_VALUE);
  EXPECT_TRUE(fromReceived.empty());

  // takeDescriptors moves the sent parcel's descriptors out, so clearing it afterwards closes none
  // and the count stays at four.
  std::vector<UniqueFd> handedOver = sent.takeDescriptors();
  EXPECT_EQ(handedOver.size(), 2u);
  EXPECT_EQ(sent.descriptorCount(), 0u);
  sent.clear();
  EXPECT_EQ(openDescriptorCount(), before + 4);
  // Adopting a second set replaces the first: of the first set only the taken descriptor stays
  // open, so the count drops from four to three.
  received.adoptDescriptors(std::move(handedOver));
  EXPECT_EQ(openDescriptorCount(), before + 3);
  // Setting new bytes drops every held descriptor, closing both handed-over ones and leaving only
  // the taken second open.
  received.setData(sent.data(), sent.dataSize());
  EXPECT_EQ(received.descriptorCount(), 0u);
  EXPECT_EQ(openDescriptorCount(), before + 1);
  second.reset();
  EXPECT_EQ(openDescriptorCount(), before);
}

// Resolver that records each reference it is asked about and returns a fixed status, giving its
// object only when that status is STATUS_OK.
class StubResolver : public ObjectResolver {
 public:
  StubResolver(Status status, sp<IQuarn> object) : status_(status), object_(std::move(object)) {}
  Status resolve(const ObjectReference& reference, sp<IQuarn>* object) override {
    asked.push_back(reference);
    if (status_ == STATUS_OK) *object = object_;
    return status_;
  }
  // Every reference passed to resolve, in call order, so a test can check the process and handle
  // decoded from the entry.
  std::vector<ObjectReference> asked;

 private:
  Status status_;
  sp<IQuarn> object_;
};

// Objects written into a local parcel are listed in objects() with their byte offsets, and reads
// give back those same objects without any resolver.
TEST(ParcelObjectTest, ALocalParcelGivesBackItsOwnObjects) {
  const sp<IQuarn> first = sp<InertObject>::make();
  const sp<IQuarn> second = sp<InertObject>::make();
  Parcel parcel;
  parcel.writeStrongQuarn(first);
  parcel.writeStrongQuarn(nullptr);
  parcel.writeStrongQuarn(second);
  ASSERT_EQ(parcel.objects().size(), 2u);
  EXPECT_EQ(parcel.objects()[0].offset, 0u);
  // The first entry spans bytes 0 to 15 and the null entry takes 8 bytes without being listed, so
  // second starts at 24.
  EXPECT_EQ(parcel.objects()[1].offset, 24u);
  EXPECT_EQ(parcel.objects()[1].object, second);

  // read starts out holding second, so the first read proves it is overwritten.
  sp<IQuarn> read = second;
  EXPECT_EQ(parcel.readStrongQuarn(&read), STATUS_OK);
  EXPECT_EQ(read, first);
  EXPECT_EQ(parcel.readStrongQuarn(&read), STATUS_OK);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(parcel.readStrongQuarn(&read), STATUS_OK);
  EXPECT_EQ(read, second);

  parcel.clear();
  EXPECT_TRUE(parcel.objects().empty());
  // After clear drops the parcel's references, only the test's own pointer holds first.
  EXPECT_EQ(first->strongCount(), 1);
}

// Overwrites a local object's entry with a reference from another process, then checks how a
// parcel built from those bytes turns it into an object.
TEST(ParcelObjectTest, AReceivedReferenceGoesToTheResolver) {
  Parcel sent;
  sent.writeStrongQuarn(sp<InertObject>::make());
  std::vector<uint8_t> bytes = bytesOf(sent);
  // Rewrites the 16-byte entry at offset 0 of the copied bytes.
  Parcel::encodeObjectReference({0x100000002, 7}, bytes.data());

  Parcel received(bytes.data(), bytes.size());
  sp<IQuarn> read;
  // Without a resolver the reference cannot become an object: STATUS_INVALID_OPERATION, cursor
  // unchanged.
  EXPECT_EQ(received.readStrongQuarn(&read), STATUS_INVALID_OPERATION);
  EXPECT_EQ(received.dataPosition(), 0u);

  const sp<IQuarn> remote = sp<InertObject>::make();
  const sp<StubResolver> resolver = sp<StubResolver>::make(STATUS_OK, remote);
  received.setObjectResolver(resolver);
  EXPECT_EQ(received.readStrongQuarn(&read), STATUS_OK);
  EXPECT_EQ(read, remote);
  ASSERT_EQ(resolver->asked.size(), 1u);
  EXPECT_EQ(resolver->asked[0].process, 0x100000002u);
  EXPECT_EQ(resolver->asked[0].handle, 7u);

  // A resolver failure passes through as the read's status; the cursor stays at 0 and read keeps
  // its previous object.
  received.setObjectResolver(sp<StubResolver>::make(STATUS_DEAD_OBJECT, nullptr));
  received.setDataPosition(0);
  EXPECT_EQ(received.readStrongQuarn(&read), STATUS_DEAD_OBJECT);
  EXPECT_EQ(received.dataPosition(), 0u);
  EXPECT_EQ(read, remote);

  // After setData the same bytes give STATUS_INVALID_OPERATION again, so the resolver is no longer
  // applied.
  received.setData(bytes.data(), bytes.size());
  EXPECT_EQ(received.readStrongQuarn(&read), STATUS_INVALID_OPERATION);
}

// A count of -1 marks a null string: the value-returning read gives an empty string, while the
// status-returning read refuses it without moving.
TEST(ParcelTest, NullStringReadsAsEmptyAndAsAbsent) {
  Parcel parcel;
  parcel.writeInt32(-1);
  EXPECT_TRUE(parcel.readString16().empty());
  parcel.setDataPosition(0);
  String16 text("x");
  EXPECT_EQ(parcel.readString16(&text), STATUS_BAD_VALUE);
  EXPECT_EQ(parcel.dataPosition(), 0u);
}

// enforceInterface returns false for a different token, and the token's first word does not read
// as a null object.
TEST(ParcelTest, WrongInterfaceOrObjectIsRefused) {
  Parcel parcel;
  parcel.writeInterfaceToken(String16("a.IThing"));
  EXPECT_FALSE(parcel.enforceInterface(String16("a.IOther")));
  parcel.setDataPosition(0);
  EXPECT_EQ(parcel.readNullStrongQuarn(), STATUS_BAD_VALUE);
}

TEST(ParcelTest, EveryTruncationOfAStringReadsAsEmpty) {
  Parcel whole;
  whole.writeString16(String16("hello"));
  for (size_t length = 0; length < whole.dataSize(); ++length) {
    SCOPED_TRACE(length);
    // Builds a parcel over each prefix of the written string's bytes.
    Parcel cut(whole.data(), length);
    // The last padding bytes are not needed to read the string; anything shorter is refused.
    const bool complete = length >= 4 + 6 * 2;
    EXPECT_EQ(cut.readString16(), complete ? String16("hello") : String16());
    cut.setDataPosition(0);
    std::optional<String16> text;
    // The nullable read must succeed exactly when the value-returning read gives the full string.
    EXPECT_EQ(cut.readNullableString16(&text) == STATUS_OK, complete);
    if (!complete) {
      EXPECT_EQ(cut.dataPosition(), 0u);
    }
  }
}

// Each malformed sequence reads as an empty string through the value-returning read, while the
// nullable read reports why: too few bytes, a count below -1, or a missing 0 unit.
TEST(ParcelTest, MalformedStringsReadAsEmpty) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    Status status;
  } cases[] = {
      {"count past the end", {100, 0, 0, 0, 'a', 0, 0, 0}, STATUS_NOT_ENOUGH_DATA},
      {"largest count", {0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0}, STATUS_NOT_ENOUGH_DATA},
      {"negative count", {0xfe, 0xff, 0xff, 0xff, 'a', 0, 0, 0}, STATUS_BAD_VALUE},
      {"most negative count", {0, 0, 0, 0x80}, STATUS_BAD_VALUE},
      {"missing 0 unit", {1, 0, 0, 0, 'a', 0, 'b', 0}, STATUS_BAD_VALUE},
      {"short count", {1, 0}, STATUS_NOT_ENOUGH_DATA},
      {"odd size", {1, 0, 0, 0, 'a', 0, 0}, STATUS_NOT_ENOUGH_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel parcel(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(parcel.readString16().empty());
    parcel.setDataPosition(0);
    std::optional<String16> text;
    EXPECT_EQ(parcel.readNullableString16(&text), c.status);
  }
}

// A position past the end leaves nothing available, and reads then give 0 and an empty string.
TEST(ParcelTest, CursorPastTheEndReadsNothing) {
  Parcel parcel;
  parcel.writeInt32(1);
  parcel.setDataPosition(1000);
  EXPECT_EQ(parcel.dataAvailable(), 0u);
  EXPECT_EQ(parcel.readInt32(), 0);
  EXPECT_TRUE(parcel.readString16().empty());
}

// Byte i is (i * 7 + 0x1e) mod 256, so rows mix printable and non-printable bytes; for example
// byte 1 is 0x25 and byte 32 wraps to 0xfe.
std::string rowsFor(size_t size) {
  std::vector<uint8_t> raw(size);
  for (size_t i = 0; i < size; ++i) raw[i] = static_cast<uint8_t>(i * 7 + 0x1e);
  return printed(Parcel(raw.data(), raw.size()));
}

// A row is an 8-digit hex offset, 16 bytes split into groups of 8, padding to a fixed width on a
// short last row, then the bytes as text with '.' for non-printable ones; an empty parcel prints
// only its header.
TEST(ParcelTest, PrintsRowsAsACanonicalHexDump) {
  EXPECT_EQ(printed(Parcel()), "Parcel(0 bytes)");
  Parcel one;
  one.writeString16(String16("A"));
  EXPECT_EQ(printed(one),
            "Parcel(8 bytes)\n"
            "  00000000  01 00 00 00 41 00 00 00                           |....A...|");
  EXPECT_EQ(rowsFor(1),
            "Parcel(1 bytes)\n"
            "  00000000  1e                                                |.|");
  EXPECT_EQ(rowsFor(16),
            "Parcel(16 bytes)\n"
            "  00000000  1e 25 2c 33 3a 41 48 4f  56 5d 64 6b 72 79 80 87  |.%,3:AHOV]dkry..|");
  EXPECT_EQ(rowsFor(17),
            "Parcel(17 bytes)\n"
            "  00000000  1e 25 2c 33 3a 41 48 4f  56 5d 64 6b 72 79 80 87  |.%,3:AHOV]dkry..|\n"
            "  00000010  8e                                                |.|");
  EXPECT_EQ(rowsFor(68),
            "Parcel(68 bytes)\n"
            "  00000000  1e 25 2c 33 3a 41 48 4f  56 5d 64 6b 72 79 80 87  |.%,3:AHOV]dkry..|\n"
            "  00000010  8e 95 9c a3 aa b1 b8 bf  c6 cd d4 db e2 e9 f0 f7  |................|\n"
            "  00000020  fe 05 0c 13 1a 21 28 2f  36 3d 44 4b 52 59 60 67  |.....!(/6=DKRY`g|\n"
            "  00000030  6e 75 7c 83 8a 91 98 9f  a6 ad b4 bb c2 c9 d0 d7  |nu|.............|\n"
            "  00000040  de e5 ec f3                                       |....|");
}

// Reads a parcel as a request of the sample shape would be read, checking on every step that the cursor
// stays within the data and that nothing read is larger than the data could hold.
void readEverything(const Parcel& parcel) {
  // size bounds every check: no decoded string, array or position may exceed the bytes the parcel
  // holds.
  const size_t size = parcel.dataSize();
  // Any read may fail on a mangled parcel; what matters is where the cursor ends.
  for (int round = 0; round < 3; ++round) {
    (void)parcel.enforceInterface(String16("a.IThing"));
    int32_t number;
    (void)parcel.readInt32(&number);
    std::optional<String16> text;
    if (parcel.readNullableString16(&text) == STATUS_OK && text) {
      // A UTF-16 unit takes 2 bytes, so a string read from the data cannot have more than size / 2
      // units.
      EXPECT_LE(text->size() * 2, size);
    }
    const String16 plain = parcel.readString16();
    EXPECT_LE(plain.size() * 2, size);
    (void)parcel.readNullStrongQuarn();
    sp<IQuarn> object;
    (void)parcel.readStrongQuarn(&object);
    UniqueFd descriptor;
    (void)parcel.readFileDescriptor(&descriptor);
    std::vector<uint8_t> bytes;
    if (parcel.readByteArray(&bytes) == STATUS_OK) {
      EXPECT_LE(bytes.size(), size);
    }
    std::string utf8;
    if (parcel.readUtf8String(&utf8) == STATUS_OK) {
      EXPECT_LE(utf8.size(), size);
    }
    bool flag;
    (void)parcel.readBool(&flag);
    int64_t wide;
    (void)parcel.readInt64(&wide);
    // Checked after each round, so a read that jumped the cursor past the end is caught even if
    // later reads fail.
    EXPECT_LE(parcel.dataPosition(), size);
  }
  // Printing must produce some text whatever the content.
  StringTextOutput printed;
  parcel.print(printed, 0);
  EXPECT_FALSE(printed.text().empty());
}

// Builds a request mixing most value kinds; the object reference and the 'file' entry are written
// as raw padded bytes, so the parcel lists no object or descriptor for them.
Parcel sampleParcel() {
  Parcel parcel;
  parcel.writeInterfaceToken(String16("a.IThing"));
  parcel.writeInt32(42);
  parcel.writeString16(String16(u"h\u00e9llo"));
  parcel.writeString16(String16("x"));
  parcel.writeNullStrongQuarn();
  parcel.writeNullString16();
  parcel.writeString16(String16(""));
  uint8_t reference[16];
  Parcel::encodeObjectReference({3, 1}, reference);
  parcel.writePadded(reference, sizeof reference);
  parcel.writePadded("file\0\0\0\0", 8);
  parcel.writeByteArray(reinterpret_cast<const uint8_t*>("bytes"), 5);
  parcel.writeUtf8String("\xc3\xa9t\xc3\xa9");
  parcel.writeBool(true);
  parcel.writeInt64(-3);
  return parcel;
}

TEST(ParcelSweepTest, EveryTruncation) {
  const Parcel whole = sampleParcel();
  // Covers every prefix, from length 0 up to and including the whole parcel.
  for (size_t length = 0; length <= whole.dataSize(); ++length) {
    SCOPED_TRACE(length);
    readEverything(Parcel(whole.data(), length));
  }
}

// For each aligned word, tries boundary values and values a few above and below the original,
// which push counts just past or short of their real size; then flips each byte alone.
TEST(ParcelSweepTest, EveryWordMutatedAndEveryByteFlipped) {
  const Parcel whole = sampleParcel();
  const std::vector<uint8_t> original(whole.data(), whole.data() + whole.dataSize());
  for (size_t word = 0; word + 4 <= original.size(); word += 4) {
    uint32_t value = 0;
    // Rebuilds the little-endian word from its four bytes.
    for (int i = 0; i < 4; ++i) value |= uint32_t{original[word + i]} << (8 * i);
    std::vector<uint32_t> replacements = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u};
    for (uint32_t delta = 1; delta <= 3; ++delta) {
      // Unsigned arithmetic wraps, so near 0 or 0xFFFFFFFF the neighbours wrap around without
      // undefined behaviour.
      replacements.push_back(value + delta);
      replacements.push_back(value - delta);
    }
    for (uint32_t replacement : replacements) {
      SCOPED_TRACE(testing::Message() << "word " << word << " = " << replacement);
      std::vector<uint8_t> mutated = original;
      for (int i = 0; i < 4; ++i) mutated[word + i] = static_cast<uint8_t>(replacement >> (8 * i));
      readEverything(Parcel(mutated.data(), mutated.size()));
    }
  }
  for (size_t byte = 0; byte < original.size(); ++byte) {
    SCOPED_TRACE(testing::Message() << "byte " << byte);
    std::vector<uint8_t> flipped = original;
    flipped[byte] ^= 0xFF;
    readEverything(Parcel(flipped.data(), flipped.size()));
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Parcels are byte buffers read as words: the sanitizer build must stop at the first misaligned read rather
// than report it and go on, so that such a read can never pass the test suite.
TEST(ParcelBuildTest, AMisalignedWordReadAbortsTheSanitizerBuild) {
  // A 32-bit read at offset 1 of an 8-aligned buffer is misaligned; volatile keeps the read from
  // being dropped, and the death test expects output containing "misaligned address".
  alignas(8) unsigned char bytes[16] = {};
  EXPECT_DEATH(
      {
        volatile const int32_t* word = reinterpret_cast<const int32_t*>(bytes + 1);
        (void)*word;
      },
      "misaligned address");
}
#endif

}  // namespace
}  // namespace tessil

namespace tessil {
namespace {

// Builds a parcel of consecutive little-endian 32-bit words, a compact way to spell out expected
// layouts.
Parcel wordsParcel(std::initializer_list<int32_t> words) {
  Parcel parcel;
  for (int32_t word : words) parcel.writeInt32(word);
  return parcel;
}

// readRecordSize reads a byte-count word and sets end to where the record stops, counted from just
// after that word; only non-negative multiples of 4 that fit in the data pass. For {8, 1, 2} the
// record spans bytes 4 to 12, so end is 12; on failure end stays 0.
TEST(ParcelRecordTest, TheSizeMustLieWithinTheParcelInWholeWords) {
  const struct {
    const char* name;
    std::initializer_list<int32_t> words;
    Status status;
    size_t end;
  } cases[] = {
      {"empty record", {0}, STATUS_OK, 4},
      {"to the end", {8, 1, 2}, STATUS_OK, 12},
      {"short of the end", {4, 1, 2}, STATUS_OK, 8},
      {"past the end", {12, 1, 2}, STATUS_BAD_VALUE, 0},
      {"not a multiple of 4", {6, 1, 2}, STATUS_BAD_VALUE, 0},
      {"negative", {-4, 1, 2}, STATUS_BAD_VALUE, 0},
      {"the most negative", {INT32_MIN}, STATUS_BAD_VALUE, 0},
      {"no size", {}, STATUS_NOT_ENOUGH_DATA, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parcel parcel = wordsParcel(c.words);
    size_t end = 0;
    EXPECT_EQ(parcel.readRecordSize(&end), c.status);
    EXPECT_EQ(end, c.end);
    // Success consumes only the size word; failure leaves the cursor at 0.
    EXPECT_EQ(parcel.dataPosition(), c.status == STATUS_OK ? 4u : 0u);
  }
}

// beginRecord returns the position of a placeholder size word, and endRecord fills it with the
// bytes written after it. The outer record holds "ab" (count word plus 4 bytes) and the inner
// record (size word plus int64), 20 bytes; the inner holds 8.
TEST(ParcelRecordTest, NestedRecordsCountTheirOwnBytes) {
  Parcel parcel;
  const size_t outer = parcel.beginRecord();
  parcel.writeUtf8String("ab");
  const size_t inner = parcel.beginRecord();
  parcel.writeInt64(7);
  ASSERT_EQ(parcel.endRecord(inner), STATUS_OK);
  ASSERT_EQ(parcel.endRecord(outer), STATUS_OK);
  EXPECT_EQ(bytesOf(parcel), bytesOf(wordsParcel({20, 2, 0x6261, 8, 7, 0})));

  size_t outerEnd = 0, innerEnd = 0;
  std::string text;
  ASSERT_EQ(parcel.readRecordSize(&outerEnd), STATUS_OK);
  ASSERT_EQ(parcel.readUtf8String(&text), STATUS_OK);
  ASSERT_EQ(parcel.readRecordSize(&innerEnd), STATUS_OK);
  // Both records end at 24, the end of the parcel, since the inner record is the last thing in the
  // outer one.
  EXPECT_EQ(innerEnd, 24u);
  EXPECT_EQ(outerEnd, 24u);
  // endRecord refuses positions that do not name a whole word within the data, here 22 and 28.
  EXPECT_EQ(parcel.endRecord(parcel.dataSize() - 2), STATUS_BAD_VALUE);
  EXPECT_EQ(parcel.endRecord(parcel.dataSize() + 4), STATUS_BAD_VALUE);
}

}  // namespace
}  // namespace tessil
