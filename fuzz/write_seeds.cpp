// Writes the seed inputs of the parcel reader, frame, request, registry and generated service fuzz targets
// into the corpus folder given, every parcel, frame and message made with the codecs; fuzz/write_seeds builds
// and runs it. The folders of those targets hold exactly what it writes, and fuzz/run checks that they still
// do. Each target's input format is described in its source.
//
//   write_seeds CORPUS_FOLDER

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "everything_interface.h"
#include "generated_service_input.h"
#include "stand_in_objects.h"
#include "tessil/ipc/manager_protocol.h"
#include "tessil/parcel/iquarn.h"
#include "tessil/transport/frame_codec.h"

namespace {

using namespace tessil;
using fuzz::InertObject;
using Bytes = std::vector<uint8_t>;

// Every seed message is one the codecs write: one they refused would seed nothing.
void require(Status status) {
  // Returns only on STATUS_OK. Any other status prints its description to stderr and ends the
  // program with exit code 1, so the first message a codec refuses stops the whole run.
  if (status == STATUS_OK) return;
  std::fprintf(stderr, "write_seeds: a seed message could not be written: %s\n", statusDescription(status));
  std::exit(1);
}

// Concatenates the parts in order. For example, join({listFirst, findSvc}) is the list request's
// bytes followed directly by the find request's, which lets one read or one seed carry several
// messages.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// Copies everything written, from the start of the data to dataSize(), whatever the parcel's read
// position is.
Bytes bytesOf(const Parcel& parcel) { return Bytes(parcel.data(), parcel.data() + parcel.dataSize()); }

// The Status is cast into the frame's uint32_t status field. `descriptors` is the count the frame
// announces, independent of what is attached to the read. The defaults give an empty payload and
// no descriptors.
Bytes reply(Status status, uint32_t sequence, const Parcel& payload = Parcel(), uint16_t descriptors = 0) {
  return encodeFrame(FrameKind::kReply, static_cast<uint32_t>(status), sequence, 0, payload.data(),
                     payload.dataSize(), descriptors);
}

// A connect frame has no payload and announces one descriptor, which is why its seeds set `attach`
// on the piece that carries it.
Bytes connectFrame() { return encodeFrame(FrameKind::kConnect, 0, 0, 0, nullptr, 0, 1); }

// Each request builder goes through require, so a name or value the codec refuses stops the run
// instead of writing a seed nobody could decode.
Parcel registerRequest(const char* name, uint32_t handle) {
  Parcel parcel;
  require(writeRegisterRequest({String16(name), handle}, &parcel));
  return parcel;
}

Parcel findRequest(const char* name, int32_t flags = 0) {
  Parcel parcel;
  require(writeFindRequest({String16(name), flags}, &parcel));
  return parcel;
}

Parcel reachRequest(uint64_t process, int32_t flags = 0) {
  Parcel parcel;
  require(writeReachRequest({process, flags}, &parcel));
  return parcel;
}

Parcel waitRequest(const char* name) {
  Parcel parcel;
  require(writeWaitRequest({String16(name)}, &parcel));
  return parcel;
}

// A null `after` leaves request.after empty, which asks for the first page; a name asks for the
// names after it.
Parcel listRequest(const char* after = nullptr) {
  Parcel parcel;
  ListRequest request;
  if (after != nullptr) request.after = String16(after);
  require(writeListRequest(request, &parcel));
  return parcel;
}

// Stream bytes, whether a descriptor comes with the first read of them, and the connection they go to.
struct Piece {
  Bytes bytes;
  // Only the first read cut from the piece carries the descriptor bit.
  bool attach = false;
  // Zero means the first connection; any other value sets `selectBit` on every read of the piece.
  int connection = 0;
};

// Turns pieces into reads of at most `limit` bytes, each led by its control byte: the count less one, with
// `descriptorBit` on the first read of a piece that brings a descriptor and `selectBit` on reads for the
// second connection.
Bytes reads(std::initializer_list<Piece> pieces, size_t limit, uint8_t descriptorBit, uint8_t selectBit) {
  Bytes out;
  for (const Piece& piece : pieces) {
    // Cuts each piece into chunks of at most `limit` bytes. With limit 64, a 150-byte piece
    // becomes reads of 64, 64 and 22 bytes. An empty piece adds no read at all.
    for (size_t at = 0; at < piece.bytes.size(); at += limit) {
      const size_t count = std::min(limit, piece.bytes.size() - at);
      // The count less one stays under the flag bits: with limit 64 it is at most 63, below 0x40;
      // with limit 128 it is at most 127, below 0x80. This matches the manager fuzzer's (control &
      // 0x7F) + 1.
      uint8_t control = static_cast<uint8_t>(count - 1);
      if (piece.attach && at == 0) control |= descriptorBit;
      if (piece.connection != 0) control |= selectBit;
      out.push_back(control);
      out.insert(out.end(), piece.bytes.begin() + static_cast<long>(at),
                 piece.bytes.begin() + static_cast<long>(at + count));
    }
  }
  return out;
}

// Frame decoder reads: at most 64 bytes each, with 0x40 for an attached descriptor and no
// connection bit.
Bytes decoderReads(std::initializer_list<Piece> pieces) { return reads(pieces, 64, 0x40, 0); }

// Connection 0 has registered "svc" with handle 0; connection 1 has registered nothing.
Bytes managerReads(std::initializer_list<Piece> pieces) { return reads(pieces, 128, 0, 0x80); }

// The registry fuzzer's steps: the control byte, the request's length, the request.
enum RegistryOperation : uint8_t { kRegister = 0, kFind = 3, kList = 5, kClose = 6 };
// Bit 6 of the registry fuzzer's control byte: the check of a name's current holder reports it
// gone.
constexpr uint8_t kHolderGone = 0x40;
// Bit 7: that check also removes the holder from the registry itself.
constexpr uint8_t kCheckRemovesHolder = 0x80;

// The slot goes in bits 0-1, the operation in bits 2-4 and `extra` above them. For example,
// step(1, kRegister, r, kHolderGone) gives 1 | 0 << 2 | 0x40 = 0x41, and step(0, kClose) gives 6
// << 2 = 0x18. The length takes one byte, as the fuzzer reads it.
Bytes step(int slot, RegistryOperation operation, const Parcel& request = Parcel(), uint8_t extra = 0) {
  Bytes out{static_cast<uint8_t>(slot | operation << 2 | extra), static_cast<uint8_t>(request.dataSize())};
  const Bytes body = bytesOf(request);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The parcel reader's input: the setup byte, the plan (one read in each 4 bits, the first in the lowest), the
// parcel.
enum ParcelRead : uint8_t {
  // These values are the case labels of the parcel reader fuzzer's switch; there, 13 to 15 fall to
  // its default String16 read.
  kNullableString16 = 0,
  kInt32 = 1,
  kNullObject = 2,
  kInterface = 3,
  kObject = 4,
  kDescriptor = 5,
  kByteArray = 6,
  kUtf8String = 7,
  kBool = 8,
  kInt64 = 9,
  kDouble = 10,
  kDuplicateDescriptors = 11,
  // Sets the read position back to 0, so entries are read a second time.
  kRewind = 12,
};
// These are setup bits 2 and 3. The descriptor count is the plain number in bits 0-1, so a setup
// of 2 adopts two descriptors.
constexpr uint8_t kWithResolver = 4;
constexpr uint8_t kResolverFails = 8;

// Packs four bits per read, the first lowest, then writes the plan little-endian after the setup
// byte. For example, {kInterface, kInt32} gives 3 | 1 << 4 = 0x13, written as 13 00 00 00.
Bytes parcelInput(uint8_t setup, std::initializer_list<ParcelRead> plan, const Bytes& parcel) {
  // Groups the plan leaves out stay 0. The fuzzer cycles through all eight groups, so after the
  // listed reads it keeps reading nullable String16s until data runs out or 64 steps pass.
  uint32_t reads = 0;
  int shift = 0;
  for (ParcelRead read : plan) {
    reads |= uint32_t{read} << shift;
    shift += 4;
  }
  Bytes out{setup};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(reads >> (8 * i)));
  out.insert(out.end(), parcel.begin(), parcel.end());
  return out;
}

// Keeps the request a generated proxy sends, as generated_service_fuzzer's input, and answers nothing.
class RequestKeeper : public IQuarn {
 public:
  Status sendTransaction(uint32_t code, const Parcel& request, Parcel*, uint32_t) override {
    namespace input = generated_service_input;
    // The code's position in kCodes becomes header byte 1. A code outside kCodes, or a request
    // without IEverything's token, ends the run through require.
    const auto known = std::find(std::begin(input::kCodes), std::end(input::kCodes), code);
    if (known == std::end(input::kCodes) || !request.enforceInterface(fuzz::IEverythingProxy::descriptor()))
      require(STATUS_BAD_VALUE);
    // The descriptor count is capped at 3, the most that bits 0-1 can hold. The resolver bit is
    // set without the failing bit, and the token bits stay 0, which is kRightToken.
    const size_t descriptors = std::min<size_t>(request.descriptorCount(), input::kDescriptorMask);
    kept = {static_cast<uint8_t>(descriptors | input::kResolver),
            static_cast<uint8_t>(known - std::begin(input::kCodes))};
    // The kept bytes start at dataPosition(), after the token that enforceInterface read. This
    // matches the generated service input, which carries the request without its token.
    kept.insert(kept.end(), request.data() + request.dataPosition(), request.data() + request.dataSize());
    // The failure status makes the proxy call fail; only `kept` is wanted.
    return STATUS_BAD_MESSAGE;
  }
  // Each request overwrites this, so it holds the latest one the keeper received.
  Bytes kept;
};

// Opens /dev/null read-only and close-on-exec. If it cannot be opened, the run ends through
// require.
UniqueFd openNull() {
  UniqueFd descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!descriptor.valid()) require(STATUS_BAD_VALUE);
  return descriptor;
}

class Writer {
 public:
  explicit Writer(std::filesystem::path root) : root_(std::move(root)) {}
  // Empties the target's folder, so that it holds only what is written next.
  void startTarget(const std::string& target) {
    target_ = target;
    // Removes the target's old folder and recreates it empty before anything is written.
    std::filesystem::remove_all(root_ / target);
    std::filesystem::create_directories(root_ / target);
  }
  void write(const std::string& name, const Bytes& bytes) {
    std::ofstream file(root_ / target_ / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed write only sets the flag and later writes still go ahead; main turns the flag into
    // exit code 1.
    if (!file) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  std::filesystem::path root_;
  std::string target_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  // Wrong usage exits with 2, apart from the 1 used for failed writes and refused messages.
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_seeds CORPUS_FOLDER\n");
    return 2;
  }
  Writer out{std::filesystem::path(argv[1])};
  const Bytes findSvc = encodeManagerRequest(MANAGER_FIND_SERVICE, findRequest("svc"));
  const Bytes listFirst = encodeManagerRequest(MANAGER_LIST_SERVICES, listRequest());
  const Bytes registerEcho = encodeManagerRequest(MANAGER_REGISTER_SERVICE, registerRequest("echo", 0));
  // Splitting the registration at byte 7 gives the decoders a request that arrives across two
  // reads.
  const Bytes cutRegistration(registerEcho.begin(), registerEcho.begin() + 7);
  const Bytes restOfRegistration(registerEcho.begin() + 7, registerEcho.end());

  out.startTarget("parcel_reader");
  Parcel echoRequest;
  require(echoRequest.writeInterfaceToken(String16("tessil.sample.IEcho")));
  require(echoRequest.writeInt32(5));
  require(echoRequest.writeString16(String16("hello")));
  require(echoRequest.writeNullStrongQuarn());
  // Setup 0 gives no descriptors and no resolver. The plan reads the token, the int, the string
  // and the null object in the order they were written.
  out.write("request",
            parcelInput(0, {kInterface, kInt32, kNullableString16, kNullObject}, bytesOf(echoRequest)));
  Parcel stringA;
  require(stringA.writeString16(String16("A")));
  out.write("string_a", parcelInput(0, {kNullableString16}, bytesOf(stringA)));
  Parcel intent;
  require(intent.writeString16(String16("A")));
  require(intent.writeNullString16());
  require(intent.writeNullString16());
  require(intent.writeInt32(16));
  require(intent.writeString16(String16("X")));
  require(intent.writeInt32(0));
  require(intent.writeNullString16());
  // The plan's reads follow the written order: nullable strings for the strings and nulls, int
  // reads for the two ints.
  out.write("intent", parcelInput(0,
                                  {kNullableString16, kNullableString16, kNullableString16, kInt32,
                                   kNullableString16, kInt32, kNullableString16},
                                  bytesOf(intent)));
  Parcel wider;
  require(wider.writeByteArray(reinterpret_cast<const uint8_t*>("bytes"), 5));
  require(wider.writeUtf8String("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"));
  require(wider.writeBool(true));
  require(wider.writeInt64(-3));
  require(wider.writeDouble(0.5));
  out.write("wider_values",
            parcelInput(0, {kByteArray, kUtf8String, kBool, kInt64, kDouble}, bytesOf(wider)));
  // Three entries for the two descriptors the reader's parcel adopts: the third is past its list.
  Parcel descriptors;
  for (int i = 0; i < 3; ++i) {
    require(descriptors.writeFileDescriptor(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
  }
  // Setup 2 adopts two descriptors. Three descriptor reads reach the entry past that list. After
  // the rewind, the first entry is read again once its descriptor has already been taken.
  out.write("descriptors", parcelInput(2,
                                       {kDescriptor, kDuplicateDescriptors, kDescriptor, kDescriptor, kRewind,
                                        kDescriptor, kDuplicateDescriptors},
                                       bytesOf(descriptors)));
  Parcel objects;
  require(objects.writeStrongQuarn(sp<InertObject>::make()));
  require(objects.writeStrongQuarn(nullptr));
  Bytes referenced = bytesOf(objects);
  // Rewrites the reference at the start of the copied bytes, where the first object was written;
  // the `objects` parcel is left unchanged.
  Parcel::encodeObjectReference({2, 1}, referenced.data());
  // The same bytes are read three ways: with a resolver that succeeds, with one that fails, and
  // with none.
  out.write("objects_resolved", parcelInput(kWithResolver, {kObject, kObject}, referenced));
  out.write("objects_unresolved",
            parcelInput(kWithResolver | kResolverFails, {kObject, kNullObject}, referenced));
  out.write("objects_without_resolver", parcelInput(0, {kObject, kObject}, referenced));

  out.startTarget("daemon_frames");
  out.write("descriptor_attached", decoderReads({{connectFrame(), true}}));
  // A header claiming the largest positive 32-bit length, with no body.
  out.write("huge_length",
            decoderReads({{encodeFrame(FrameHeader{0x7FFFFFFF, 1, 0, MANAGER_LIST_SERVICES})}}));
  out.write("list_request", decoderReads({{listFirst}}));
  out.write("register_split", decoderReads({{cutRegistration}, {restOfRegistration}}));
  out.write("two_requests", decoderReads({{join({listFirst, findSvc})}}));

  out.startTarget("client_frames");
  const Bytes connect = connectFrame();
  // The connect frame is split at byte 11, and its descriptor arrives with the first part.
  out.write("connect_split", decoderReads({{Bytes(connect.begin(), connect.begin() + 11), true},
                                           {Bytes(connect.begin() + 11, connect.end())}}));
  Parcel firstPage;
  require(writeListReply({}, false, &firstPage));
  out.write("reply", decoderReads({{reply(STATUS_OK, 1, firstPage)}}));
  out.write("reply_then_connect", decoderReads({{reply(STATUS_OK, 1)}, {connect, true}}));
  Parcel found;
  require(writeFindReply({17, 3}, &found));
  out.write("reply_with_connection", decoderReads({{reply(STATUS_OK, 1, found, 1), true}}));
  // Announces kMaxFrameDescriptors descriptors. The attached descriptor is marked with 0x80 here,
  // where decoderReads uses 0x40.
  out.write("reply_with_most_descriptors",
            reads({{reply(STATUS_OK, 1, firstPage, kMaxFrameDescriptors), true}}, 64, 0x80, 0));
  out.write("reply_without_connection", decoderReads({{reply(STATUS_OK, 2, found)}}));
  out.write("status_reply", decoderReads({{reply(STATUS_BAD_VALUE, 1)}}));
  // A control byte of 0xC0 sets both of those bits on the connect frame's first read.
  out.write("descriptors_lost", reads({{connect, true}, {reply(STATUS_OK, 1)}}, 64, 0xC0, 0));

  out.startTarget("manager_requests");
  const Parcel withFlags = findRequest("svc", kFindWantsNewConnection);
  // Dropping the last two bytes of the find request cuts its flags field short.
  const Parcel shortFlags(withFlags.data(), withFlags.dataSize() - 2);
  out.write("find_registered", managerReads({{findSvc, false, 1}}));
  out.write("find_twice", managerReads({{join({findSvc, findSvc}), false, 1}}));
  out.write(
      "find_new_connection",
      managerReads({{encodeManagerRequest(MANAGER_FIND_SERVICE, findRequest("svc", kFindWantsNewConnection)),
                     false, 1}}));
  out.write("find_short_flags",
            managerReads({{encodeManagerRequest(MANAGER_FIND_SERVICE, shortFlags), false, 1}}));
  // Connection 0 owns "svc", so here the owner looks up its own name.
  out.write("owner_finds_itself", managerReads({{findSvc, false, 0}}));
  out.write("one_way_find",
            managerReads({{encodeManagerRequest(MANAGER_FIND_SERVICE, findRequest("svc"), kFrameFlagOneWay),
                           false, 1}}));
  out.write("list", managerReads({{listFirst, false, 1}}));
  out.write("register_and_list",
            managerReads({{registerEcho, false, 0},
                          {encodeManagerRequest(MANAGER_LIST_SERVICES, listRequest("a")), false, 1}}));
  out.write(
      "register_taken",
      managerReads({{encodeManagerRequest(MANAGER_REGISTER_SERVICE, registerRequest("svc", 3)), false, 1}}));
  // The list goes to connection 1, so it is still fed even if connection 0's feed returned false
  // after the unknown code 99.
  out.write("unknown_code",
            managerReads({{encodeManagerRequest(99, Parcel()), false, 0}, {listFirst, false, 1}}));
  // Process ids are masked afresh by each manager, so a reach names a process no seed can know.
  out.write(
      "serve_then_reach",
      managerReads({{encodeManagerRequest(MANAGER_SERVE_OBJECTS, Parcel()), false, 1},
                    {encodeManagerRequest(MANAGER_REACH_PROCESS, reachRequest(1024, kFindWantsNewConnection)),
                     false, 0}}));
  // The list follows the wait in the same read on connection 1. Connection 0 then registers the
  // awaited name.
  out.write(
      "wait_then_register",
      managerReads(
          {{join({encodeManagerRequest(MANAGER_WAIT_FOR_SERVICE, waitRequest("late")), listFirst}), false, 1},
           {encodeManagerRequest(MANAGER_REGISTER_SERVICE, registerRequest("late", 2)), false, 0}}));
  out.write("wait_for_a_registered_name",
            managerReads({{encodeManagerRequest(MANAGER_WAIT_FOR_SERVICE, waitRequest("svc")), false, 1}}));

  out.startTarget("registry");
  // Slot 1 finds "svc" twice, then once more asking for a new connection.
  out.write("register_and_find", join({step(0, kRegister, registerRequest("svc", 1)),
                                       step(1, kFind, findRequest("svc")), step(1, kFind, findRequest("svc")),
                                       step(1, kFind, findRequest("svc", kFindWantsNewConnection))}));
  out.write("taken_by_a_live_owner", join({step(0, kRegister, registerRequest("svc", 1)),
                                           step(1, kRegister, registerRequest("svc", 2))}));
  // Slot 1 has found "svc" before trying to take it. With kHolderGone, the holder check reports
  // slot 0 gone and renews that slot.
  out.write("taken_from_a_gone_owner",
            join({step(0, kRegister, registerRequest("svc", 1)), step(1, kFind, findRequest("svc")),
                  step(1, kRegister, registerRequest("svc", 2), kHolderGone)}));
  out.write("gone_owner_removed_by_its_check",
            join({step(0, kRegister, registerRequest("svc", 1)), step(1, kFind, findRequest("svc")),
                  step(1, kRegister, registerRequest("svc", 2), kHolderGone | kCheckRemovesHolder)}));
  Bytes overBudget;
  // Sixteen 40-character names go alternately to slots 0 and 2, both of user 1000. That is eight
  // per connection against the fuzzer's limit of six, and all are charged to one user against 2048
  // bytes.
  for (int i = 0; i < 16; ++i) {
    const std::string name = std::string(40, 'a' + i);
    const Bytes registration = step(i % 2 == 0 ? 0 : 2, kRegister, registerRequest(name.c_str(), 1));
    overBudget.insert(overBudget.end(), registration.begin(), registration.end());
  }
  out.write("over_the_budget", overBudget);
  // Slot 3 lists after "a", so the fuzzer's check accepts only names above "a" in the page.
  out.write("list_after",
            join({step(0, kRegister, registerRequest("a", 1)), step(1, kRegister, registerRequest("b", 1)),
                  step(2, kRegister, registerRequest("c", 1)), step(3, kList, listRequest("a"))}));
  // Slot 0 closes after slot 1 has found its name. Slot 1 looks again, and slot 2 then registers
  // "svc".
  out.write("close_and_register_again",
            join({step(0, kRegister, registerRequest("svc", 1)), step(1, kFind, findRequest("svc")),
                  step(0, kClose), step(1, kFind, findRequest("svc")),
                  step(2, kRegister, registerRequest("svc", 4))}));

  // Each method called through the generated proxy: the request it sends, after the token.
  out.startTarget("generated_service");
  const sp<RequestKeeper> keeper = sp<RequestKeeper>::make();
  const fuzz::IEverythingProxy proxy(keeper);
  // The listener's proxy wraps an InertObject, so the proxy has an object to write for each
  // listener argument.
  const fuzz::IListenerProxy listener(sp<InertObject>::make());
  fuzz::Everything everything;
  everything.wide = String16("w\u00e9de");
  everything.narrow = "narrow";
  everything.raw = {1, 2, 3};
  everything.maybeShade = fuzz::Shade::NEGATIVE;
  everything.file = openNull();
  everything.listener = listener;
  everything.maybeInner = fuzz::Inner{4, "note"};
  everything.inners = {fuzz::Inner{}, fuzz::Inner{5, std::nullopt}};
  everything.nested = {std::vector<int32_t>{1, 2}, std::nullopt};
  everything.files.push_back(openNull());
  everything.listeners = {listener};
  everything.wides = {String16("a"), std::nullopt};
  everything.shades = {fuzz::Shade::DARK};
  everything.flags = {true, false};
  everything.ratios = {0.25};
  std::vector<fuzz::Everything> many(2);
  many[0].file = openNull();
  many[1].file = openNull();
  const UniqueFd file = openNull();
  const UniqueFd noFile;
  std::vector<UniqueFd> files;
  files.push_back(openNull());
  // The calls fail, since the keeper answers nothing; what is kept is the request.
  const auto keep = [&](const char* name, auto&& result) {
    static_cast<void>(result);
    out.write(name, keeper->kept);
  };
  keep("all", proxy.all(everything));
  keep("maybe_null", proxy.maybe(std::nullopt, {}));
  // `everything` is moved here and is not used by any later call.
  keep("maybe_many", proxy.maybe(std::optional(std::move(everything)), many));
  keep("scalars", proxy.scalars(true, -1, 2, -3, 4, 0.5, fuzz::Shade::NEGATIVE));
  keep("texts", proxy.texts(String16("wide"), "narrow", {9}, String16("maybe"), std::nullopt));
  keep("texts_refused", proxy.texts(String16(), "", {}, std::nullopt, std::nullopt));
  keep("descriptors", proxy.descriptors(file, noFile, files));
  keep("objects", proxy.objects(listener, fuzz::IListenerProxy(), {listener, fuzz::IListenerProxy()}));
  keep("told", proxy.told({{"a", "b"}, {}}, {1, 2}));
  keep("nothing", proxy.nothing());
  keep("last", proxy.last(-7));
  // kCodes ends with the description query and then the descriptor query, so size - 2 is the
  // description query's index.
  const uint8_t descriptionQuery = std::size(generated_service_input::kCodes) - 2;
  // Header only: no descriptors, no resolver, the right token, and no request bytes.
  out.write("description_query", {0, descriptionQuery});
  // kOtherToken in bits 4-5 with code index 0, the first method, so the request carries another
  // interface's token.
  out.write("another_token",
            {generated_service_input::kOtherToken << generated_service_input::kTokenShift, 0});
  // Exits with 1 if any file failed to write, otherwise with 0.
  return out.failed() ? 1 : 0;
}
