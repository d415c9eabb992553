#include "tessil/parcel/parcel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessil {
namespace {

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

std::string printed(const Parcel& parcel) {
  StringTextOutput stream;
  stream << parcel;
  return stream.text();
}

TEST(ParcelTest, LayoutByteForByte) {
  const struct {
    const char* name;
    void (*write)(Parcel&);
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
      {"raw bytes padded", [](Parcel& p) { p.writePadded("xyz", 3); }, {'x', 'y', 'z', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel parcel;
    c.write(parcel);
    EXPECT_EQ(bytesOf(parcel), c.bytes);
  }
}

TEST(ParcelTest, ReadsBackWhatWasWritten) {
  Parcel parcel;
  parcel.writeInterfaceToken(String16("a.IThing"));
  parcel.writeInt32(-7);
  parcel.writeString16(String16(std::u16string_view(u"z\0y", 3)));
  parcel.writeNullString16();
  parcel.writeNullStrongQuarn();
  parcel.writeUint32(0xdeadbeef);

  EXPECT_TRUE(parcel.enforceInterface(String16("a.IThing")));
  EXPECT_EQ(parcel.readInt32(), -7);
  EXPECT_EQ(parcel.readString16().view(), std::u16string_view(u"z\0y", 3));
  std::optional<String16> absent = String16("stale");
  EXPECT_EQ(parcel.readNullableString16(&absent), STATUS_OK);
  EXPECT_FALSE(absent.has_value());
  EXPECT_EQ(parcel.readNullStrongQuarn(), STATUS_OK);
  uint32_t last = 0;
  EXPECT_EQ(parcel.readUint32(&last), STATUS_OK);
  EXPECT_EQ(last, 0xdeadbeef);
  int32_t beyond = 99;
  EXPECT_EQ(parcel.readInt32(&beyond), STATUS_NOT_ENOUGH_DATA);
  EXPECT_EQ(beyond, 99);
  EXPECT_EQ(parcel.readInt32(), 0);
}

TEST(ParcelTest, NullStringReadsAsEmptyAndAsAbsent) {
  Parcel parcel;
  parcel.writeInt32(-1);
  EXPECT_TRUE(parcel.readString16().empty());
  parcel.setDataPosition(0);
  String16 text("x");
  EXPECT_EQ(parcel.readString16(&text), STATUS_BAD_VALUE);
  EXPECT_EQ(parcel.dataPosition(), 0u);
}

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
    Parcel cut(whole.data(), length);
    // The last padding bytes are not needed to read the string; anything shorter is refused.
    const bool complete = length >= 4 + 6 * 2;
    EXPECT_EQ(cut.readString16(), complete ? String16("hello") : String16());
    cut.setDataPosition(0);
    std::optional<String16> text;
    EXPECT_EQ(cut.readNullableString16(&text) == STATUS_OK, complete);
    if (!complete) {
      EXPECT_EQ(cut.dataPosition(), 0u);
    }
  }
}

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

TEST(ParcelTest, CursorPastTheEndReadsNothing) {
  Parcel parcel;
  parcel.writeInt32(1);
  parcel.setDataPosition(1000);
  EXPECT_EQ(parcel.dataAvailable(), 0u);
  EXPECT_EQ(parcel.readInt32(), 0);
  EXPECT_TRUE(parcel.readString16().empty());
}

std::string rowsFor(size_t size) {
  std::vector<uint8_t> raw(size);
  for (size_t i = 0; i < size; ++i) raw[i] = static_cast<uint8_t>(i * 7 + 0x1e);
  return printed(Parcel(raw.data(), raw.size()));
}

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
  const size_t size = parcel.dataSize();
  // Any read may fail on a mangled parcel; what matters is where the cursor ends.
  for (int round = 0; round < 3; ++round) {
    (void)parcel.enforceInterface(String16("a.IThing"));
    int32_t number;
    (void)parcel.readInt32(&number);
    std::optional<String16> text;
    if (parcel.readNullableString16(&text) == STATUS_OK && text) {
      EXPECT_LE(text->size() * 2, size);
    }
    const String16 plain = parcel.readString16();
    EXPECT_LE(plain.size() * 2, size);
    (void)parcel.readNullStrongQuarn();
    EXPECT_LE(parcel.dataPosition(), size);
  }
  StringTextOutput printed;
  parcel.print(printed, 0);
  EXPECT_FALSE(printed.text().empty());
}

Parcel sampleParcel() {
  Parcel parcel;
  parcel.writeInterfaceToken(String16("a.IThing"));
  parcel.writeInt32(42);
  parcel.writeString16(String16(u"h\u00e9llo"));
  parcel.writeString16(String16("x"));
  parcel.writeNullStrongQuarn();
  parcel.writeNullString16();
  parcel.writeString16(String16(""));
  return parcel;
}

TEST(ParcelSweepTest, EveryTruncation) {
  const Parcel whole = sampleParcel();
  for (size_t length = 0; length <= whole.dataSize(); ++length) {
    SCOPED_TRACE(length);
    readEverything(Parcel(whole.data(), length));
  }
}

TEST(ParcelSweepTest, EveryWordMutatedAndEveryByteFlipped) {
  const Parcel whole = sampleParcel();
  const std::vector<uint8_t> original(whole.data(), whole.data() + whole.dataSize());
  for (size_t word = 0; word + 4 <= original.size(); word += 4) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t{original[word + i]} << (8 * i);
    std::vector<uint32_t> replacements = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u};
    for (uint32_t delta = 1; delta <= 3; ++delta) {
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
