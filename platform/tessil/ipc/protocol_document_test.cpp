/*
 * Checks that the protocol document at TESSIL_PROTOCOL_DOCUMENT agrees with the code. Every
 * labelled hex block must equal the bytes the codec makes for the same label, and the status table
 * must list each platform status once, with its value, its value as uint32 and the text
 * statusDescription gives. documentLines reads the document, and hexBlocks and statusRows turn its
 * lines into a label map and table rows. examples() holds one generator per label, built from the
 * parcel writers, the frame encoder and the manager protocol writers. A block with no generator
 * fails, and so does a generator with no block.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/ipc/manager_protocol.h"
#include "tessil/ipc/quarn.h"
#include "tessil/parcel/service_error.h"
#include "tessil/transport/frame_codec.h"

namespace tessil {
namespace {

using Bytes = std::vector<uint8_t>;

// A missing or unreadable file gives no lines, so the tests fail on an empty result (no blocks, or
// every status seen zero times) rather than here.
std::vector<std::string> documentLines() {
  std::ifstream file(TESSIL_PROTOCOL_DOCUMENT);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The blocks fenced as "```hex LABEL", by label; each holds hex byte pairs, and '#' starts a comment.
std::map<std::string, Bytes> hexBlocks(const std::vector<std::string>& lines) {
  static const std::string kOpening = "```hex";
  std::map<std::string, Bytes> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    // rfind at position 0 is a prefix test, so only lines that begin with the fence open a block.
    // The rest of the line, trimmed of leading spaces, is the label: "```hex ping-reply" gives
    // "ping-reply", and an opening with nothing after it gives the empty label.
    if (lines[i].rfind(kOpening, 0) != 0) continue;
    std::string label = lines[i].substr(kOpening.size());
    label.erase(0, label.find_first_not_of(' '));
    // A repeated label is reported, but its bytes still go into the entry the first block made, so
    // both blocks end up as one byte list.
    EXPECT_FALSE(blocks.contains(label)) << "two blocks labelled '" << label << "'";
    Bytes& bytes = blocks[label];
    // The block runs to the next line that starts with ``` or to the end of the document; the
    // outer loop's ++i then steps past that closing fence.
    for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) {
      // Everything from '#' on is cut before splitting on whitespace, so "05 00 00 00  # int32"
      // yields four bytes.
      std::istringstream words(lines[i].substr(0, lines[i].find('#')));
      for (std::string word; words >> word;) {
        // Only two-digit hex words count, in either case. A word like "5" or "0x05" is reported
        // and skipped rather than guessed at.
        const bool isByte = word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0])) &&
                            std::isxdigit(static_cast<unsigned char>(word[1]));
        EXPECT_TRUE(isByte) << "'" << word << "' in block '" << label << "'";
        if (isByte) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
      }
    }
  }
  return blocks;
}

// The parcel's written bytes, from its data start up to dataSize.
Bytes bytesOf(const Parcel& parcel) { return Bytes(parcel.data(), parcel.data() + parcel.dataSize()); }

Parcel parcelWith(const std::function<void(Parcel&)>& write) {
  Parcel parcel;
  write(parcel);
  return parcel;
}

// The status travels in the code field as its uint32 bit pattern and the request's sequence is
// echoed, with target 0. `descriptors` is passed on as the frame's descriptor count.
Bytes reply(Status status, uint32_t sequence, const Parcel& payload = Parcel(), uint16_t descriptors = 0) {
  return encodeFrame(FrameKind::kReply, static_cast<uint32_t>(status), sequence, 0, payload.data(),
                     payload.dataSize(), descriptors);
}

// A transaction frame carries sequence 0 in these examples, and the target handle goes in the
// fourth argument.
Bytes transaction(uint32_t code, uint32_t target, const Parcel& payload = Parcel()) {
  return encodeFrame(FrameKind::kTransaction, code, 0, target, payload.data(), payload.dataSize());
}

const String16 kEchoDescriptor("tessil.sample.IEcho");

// The worked examples' manager: its first connection, id 1024, under the mask it drew; echo is handle 1.
constexpr uint64_t kEchoProcess = 1024 ^ 0xB7E151628AED2A6A;
constexpr uint32_t kEchoHandle = 1;

// What `dovel call echo 1 i32 5 s16 hello` sends after the descriptor query, and echo sends back.
Parcel echoCall() {
  // The same parcel serves as the call's request and its reply, since echo returns what it got.
  return parcelWith([](Parcel& parcel) {
    parcel.writeInterfaceToken(kEchoDescriptor);
    parcel.writeInt32(5);
    parcel.writeString16(String16("hello"));
  });
}

Bytes descriptorQueryReply() {
  // The example is built by asking a real LocalService, so it follows whatever handleTransaction
  // writes for the descriptor query. The empty handler is never reached, because that code is
  // answered before any handler runs.
  sp<LocalService> echo = sp<LocalService>::make(kEchoDescriptor, TransactionHandler());
  Parcel answer;
  EXPECT_EQ(echo->sendTransaction(DESCRIPTOR_QUERY_CODE, Parcel(), &answer, 0), STATUS_OK);
  return reply(STATUS_OK, 1, answer);
}

Bytes listReply() {
  const String16 names[] = {String16("echo"), String16("launcher"), String16("settings")};
  Parcel page;
  // Three names go into one list page; the reply goes out with sequence 2.
  EXPECT_EQ(writeListReply({&names[0], &names[1], &names[2]}, false, &page), STATUS_OK);
  return reply(STATUS_OK, 2, page);
}

// Every example of the document, made by the codec.
const std::map<std::string, std::function<Bytes()>>& examples() {
  // Static, so every call to examples() shares one map. The generators run only when the test
  // calls them, under the block's SCOPED_TRACE, so an EXPECT failing inside a writer is reported
  // against its label.
  static const std::map<std::string, std::function<Bytes()>> made{
      {"parcel-int32", [] { return bytesOf(parcelWith([](Parcel& p) { p.writeInt32(5); })); }},
      {"parcel-string",
       [] { return bytesOf(parcelWith([](Parcel& p) { p.writeString16(String16("hi")); })); }},
      {"parcel-empty-string",
       [] { return bytesOf(parcelWith([](Parcel& p) { p.writeString16(String16()); })); }},
      {"parcel-null-string", [] { return bytesOf(parcelWith([](Parcel& p) { p.writeNullString16(); })); }},
      {"parcel-null-object", [] { return bytesOf(parcelWith([](Parcel& p) { p.writeNullStrongQuarn(); })); }},
      {"parcel-raw", [] { return bytesOf(parcelWith([](Parcel& p) { p.writePadded("abcde", 5); })); }},
      {"parcel-int64", [] { return bytesOf(parcelWith([](Parcel& p) { p.writeInt64(-2); })); }},
      {"parcel-byte-array",
       [] {
         return bytesOf(
             parcelWith([](Parcel& p) { p.writeByteArray(reinterpret_cast<const uint8_t*>("abc"), 3); }));
       }},
      {"parcel-utf8-string",
       [] { return bytesOf(parcelWith([](Parcel& p) { p.writeUtf8String("h\xc3\xa9"); })); }},
      {"parcel-utf8-string-full-word",
       [] { return bytesOf(parcelWith([](Parcel& p) { p.writeUtf8String("ol\xc3\xa9"); })); }},
      {"parcel-object",
       [] {
         // This is an object reference alone, not a parcel: the 16-byte entry
         // encodeObjectReference writes for process kEchoProcess and handle 7.
         Bytes entry(16);
         Parcel::encodeObjectReference({kEchoProcess, 7}, entry.data());
         return entry;
       }},
      {"parcel-descriptor",
       [] {
         Parcel parcel;
         for (int i = 0; i < 2; ++i) {
           // /dev/null is opened only to have a valid descriptor to write; what it refers to never
           // shows in the bytes compared.
           parcel.writeFileDescriptor(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
         }
         // The second entry.
         return Bytes(parcel.data() + 8, parcel.data() + parcel.dataSize());
       }},
      {"parcel-surrogate-pair",
       [] {
         // U+1F600 lies above U+FFFF, so the String16 holds it as a surrogate pair of two UTF-16
         // units.
         return bytesOf(
             parcelWith([](Parcel& p) { p.writeString16(String16(std::u16string_view(u"\U0001F600"))); }));
       }},
      {"ping-request",
       [] {
         return encodeManagerRequest(
             MANAGER_PING, parcelWith([](Parcel& p) { EXPECT_EQ(writePingRequest(&p), STATUS_OK); }));
       }},
      {"ping-reply", [] { return reply(STATUS_OK, 1); }},
      {"lookup-request",
       [] {
         return encodeManagerRequest(MANAGER_FIND_SERVICE, parcelWith([](Parcel& p) {
                                       EXPECT_EQ(writeFindRequest({String16("echo")}, &p), STATUS_OK);
                                     }));
       }},
      {"lookup-reply",
       [] {
         return reply(STATUS_OK, 2, parcelWith([](Parcel& p) {
                        // The trailing 1 passed to reply() sets this frame's descriptor count.
                        EXPECT_EQ(writeFindReply({kEchoProcess, kEchoHandle}, &p), STATUS_OK);
                      }),
                      1);
       }},
      {"connect",
       [] {
         Bytes caller;
         writeConnectPayload({4242, 1000, 1000}, &caller);
         // The caller triple goes out as the connect payload, in a frame whose descriptor count is
         // 1.
         return encodeFrame(FrameKind::kConnect, 0, 0, 0, caller.data(), caller.size(), 1);
       }},
      {"lookup-not-found-reply", [] { return reply(STATUS_NAME_NOT_FOUND, 3); }},
      {"descriptor-query-request", [] { return transaction(DESCRIPTOR_QUERY_CODE, kEchoHandle); }},
      {"descriptor-query-reply", descriptorQueryReply},
      {"call-request", [] { return transaction(1, kEchoHandle, echoCall()); }},
      {"call-reply", [] { return reply(STATUS_OK, 2, echoCall()); }},
      {"register-request",
       [] {
         return encodeManagerRequest(
             MANAGER_REGISTER_SERVICE, parcelWith([](Parcel& p) {
               EXPECT_EQ(writeRegisterRequest({String16("echo"), kEchoHandle}, &p), STATUS_OK);
             }));
       }},
      {"register-reply", [] { return reply(STATUS_OK, 1); }},
      {"list-request",
       [] {
         return encodeManagerRequest(MANAGER_LIST_SERVICES, parcelWith([](Parcel& p) {
                                       EXPECT_EQ(writeListRequest({}, &p), STATUS_OK);
                                     }));
       }},
      {"list-reply", listReply},
      {"service-error-reply",
       [] {
         return reply(STATUS_SERVICE_ERROR, 2, parcelWith([](Parcel& p) {
                        EXPECT_EQ(writeServiceError(&p, 1, "too many"), STATUS_OK);
                      }));
       }},
  };
  return made;
}

// The test checks both directions, so a renamed label fails once for the orphan block and once for
// the orphan generator.
TEST(ProtocolDocumentTest, EveryExampleIsWhatTheCodecWrites) {
  const std::map<std::string, Bytes> blocks = hexBlocks(documentLines());
  ASSERT_FALSE(blocks.empty()) << "no examples in " << TESSIL_PROTOCOL_DOCUMENT;
  for (const auto& [label, bytes] : blocks) {
    SCOPED_TRACE(label);
    const auto example = examples().find(label);
    if (example == examples().end()) {
      ADD_FAILURE() << "no check for the block labelled '" << label << "'";
      continue;
    }
    // Vector equality compares the length and every byte, and gtest prints both sides on a
    // mismatch.
    EXPECT_EQ(bytes, example->second());
  }
  for (const auto& [label, make] : examples()) {
    EXPECT_TRUE(blocks.contains(label)) << "the document lost its example '" << label << "'";
  }
}

// The rows of the table of statuses: name, value, value as uint32, description.
struct StatusRow {
  std::string name, value, word, description;
};

// Only table lines that begin exactly with "| `STATUS_" are rows; the header, the separator and
// lines with other leading spacing are passed over.
std::vector<StatusRow> statusRows(const std::vector<std::string>& lines) {
  std::vector<StatusRow> rows;
  for (const std::string& line : lines) {
    if (line.rfind("| `STATUS_", 0) != 0) continue;
    std::vector<std::string> cells;
    // Dropping the leading '|' makes the first cell the name. getline then splits on '|', and
    // nothing comes after a trailing '|' because the stream is then at its end.
    std::istringstream columns(line.substr(1));
    for (std::string cell; std::getline(columns, cell, '|');) {
      // Spaces and backticks are stripped at both ends, so " `STATUS_OK` " becomes STATUS_OK, and
      // an all-blank cell becomes empty.
      const size_t start = cell.find_first_not_of(" `");
      const size_t end = cell.find_last_not_of(" `");
      cells.push_back(start == std::string::npos ? "" : cell.substr(start, end - start + 1));
    }
    // A short row is padded with empty cells and a long one is cut to four, so a malformed row
    // fails on its values instead of indexing past the vector.
    cells.resize(4);
    rows.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return rows;
}

TEST(ProtocolDocumentTest, TheStatusTableHoldsEveryStatusWithItsValueAndDescription) {
  const std::map<std::string, Status> statuses = {
      {"STATUS_OK", STATUS_OK},
      {"STATUS_PERMISSION_DENIED", STATUS_PERMISSION_DENIED},
      {"STATUS_NAME_NOT_FOUND", STATUS_NAME_NOT_FOUND},
      {"STATUS_NO_MEMORY", STATUS_NO_MEMORY},
      {"STATUS_ALREADY_EXISTS", STATUS_ALREADY_EXISTS},
      {"STATUS_BAD_VALUE", STATUS_BAD_VALUE},
      {"STATUS_TOO_MANY_CONNECTIONS", STATUS_TOO_MANY_CONNECTIONS},
      {"STATUS_BUSY", STATUS_BUSY},
      {"STATUS_NOT_ENOUGH_DATA", STATUS_NOT_ENOUGH_DATA},
      {"STATUS_DEAD_OBJECT", STATUS_DEAD_OBJECT},
      {"STATUS_WOULD_BLOCK", STATUS_WOULD_BLOCK},
      {"STATUS_BAD_MESSAGE", STATUS_BAD_MESSAGE},
      {"STATUS_UNKNOWN_TRANSACTION", STATUS_UNKNOWN_TRANSACTION},
      {"STATUS_BAD_INTERFACE", STATUS_BAD_INTERFACE},
      {"STATUS_MESSAGE_TOO_LARGE", STATUS_MESSAGE_TOO_LARGE},
      {"STATUS_INVALID_OPERATION", STATUS_INVALID_OPERATION},
      {"STATUS_TOO_MANY_REQUESTS", STATUS_TOO_MANY_REQUESTS},
      {"STATUS_TIMED_OUT", STATUS_TIMED_OUT},
      {"STATUS_NO_SERVICE_MANAGER", STATUS_NO_SERVICE_MANAGER},
      {"STATUS_UNTRUSTED_PEER", STATUS_UNTRUSTED_PEER},
      {"STATUS_UNSAFE_FOLDER", STATUS_UNSAFE_FOLDER},
      {"STATUS_SERVICE_ERROR", STATUS_SERVICE_ERROR},
  };
  // Rows are counted per name so the last loop can require exactly one row per status, which makes
  // both a missing and a doubled row fail.
  std::map<std::string, int> seen;
  for (const StatusRow& row : statusRows(documentLines())) {
    SCOPED_TRACE(row.name);
    ++seen[row.name];
    const auto status = statuses.find(row.name);
    if (status == statuses.end()) {
      ADD_FAILURE() << "the document names a status the platform does not have";
      continue;
    }
    char word[16];
    // Sixteen bytes hold "0x", eight hex digits and the terminator. A negative status prints as
    // its two's complement: -1 becomes 0xFFFFFFFF.
    std::snprintf(word, sizeof word, "0x%08X", static_cast<uint32_t>(status->second));
    // The value column holds the signed decimal form of the status.
    EXPECT_EQ(row.value, std::to_string(status->second));
    EXPECT_EQ(row.word, word);
    EXPECT_EQ(row.description, statusDescription(status->second));
  }
  // seen[name] inserts 0 for a name the table never had, so that case fails too.
  for (const auto& [name, status] : statuses) EXPECT_EQ(seen[name], 1) << name;
}

}  // namespace
}  // namespace tessil
