// tessil-test-host [--ready-fd N] NAME=KIND...: hosts services for the end-to-end tests. Names are UTF-8.
// Kinds:
//   echo      tessil.test.IEcho: replies with the request.
//   failing   fails the descriptor query with "permission denied".
//   stalling  tessil.test.IStall: prints "received" on standard output, then never answers and blocks the
//             whole process.
//   caller    code 1, an object and an int32 N: calls the object with code 1 and a request holding N, and
//             replies with the int32 it answered and the uint64 process that the object's reference named.
//   middleman code 1, an object and an int32 N: passes both on to the service "caller" and replies with the
//             bytes of its reply.
//   files     code 1, a descriptor: replies with the bytes one pread from its offset 0 gives, as a byte array
//             (at most what a reply holds); code 2, an int32 size: replies with a memory file of that many
//             bytes 'a' + i % 26, i from 0; code 3: replies with the int32 number of descriptors it has open.
//   keeper    code 1: replies with a new object that it keeps (tessil.test.IKept, which answers code 1 with
//             the int32 7); code 2: drops every object it keeps.
//   gate      code 1: prints "gate waiting" on standard output and waits until a code 2 opens the gate (any
//             caller's), then replies with the int32 1;
//             code 2: opens it.
//   forward:NAME  code 1: looks NAME up, calls it with code 1 and a copy of the request, and replies with the
//             bytes of its reply, then the int32 1 when NAME is an object of this process, else 0.
//   everything  tessil.test.everything.IEverything of e2e/interfaces/everything.tsi, as that file describes.
//   profiles1, profiles2  tessil.test.IProfiles as evolving_v1.tsi and evolving_v2.tsi give it: echo gives
//             the profile back as that version read it; count (version 2) gives 2.
//   labeller  tessil.test.ILabeller of e2e/interfaces/labeller.tsi: label(N, S) gives "S N", and the service
//             error NEGATIVE for an N below 0.
// The six before "everything" answer any other code with "unknown transaction".
#include <dirent.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "everything_interface.h"
#include "evolving_v1_interface.h"
#include "evolving_v2_interface.h"
#include "labeller_interface.h"
#include "tessil/base/system_call.h"
#include "tessil/quarn.h"
#include "tessil/service/host_program.h"
#include "tessil/text.h"
#include "tessil/transport/frame.h"

using namespace tessil;
namespace everything = tessil::test::everything;
namespace v1 = tessil::test::evolving::v1;
namespace v2 = tessil::test::evolving::v2;

namespace {

class FailingDescriptorService : public IQuarn {
 public:
  Status sendTransaction(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
    return code == DESCRIPTOR_QUERY_CODE ? STATUS_PERMISSION_DENIED : STATUS_OK;
  }
};

// Reads the request's object and the int32 after it; STATUS_BAD_VALUE for a null object. `entry` is where the
// object's entry starts.
Status readObjectAndNumber(const Parcel& request, sp<IQuarn>* object, int32_t* number, size_t* entry) {
  *entry = request.dataPosition();
  Status status = request.readStrongQuarn(object);
  if (status == STATUS_OK && *object == nullptr) status = STATUS_BAD_VALUE;
  if (status == STATUS_OK) status = request.readInt32(number);
  return status;
}

Status callBack(uint32_t code, const Parcel& request, Parcel* reply) {
  if (code != 1) return STATUS_UNKNOWN_TRANSACTION;
  sp<IQuarn> object;
  int32_t number = 0;
  size_t entry = 0;
  Status status = readObjectAndNumber(request, &object, &number, &entry);
  if (status != STATUS_OK) return status;
  // The entry of an object from another process: "objt", its handle, its process (low word first).
  constexpr size_t kEntrySize = 16;
  if (request.dataSize() - entry < kEntrySize) return STATUS_BAD_VALUE;
  uint64_t process = 0;
  status = Parcel(request.data() + entry + 8, 8).readUint64(&process);
  Parcel call, answer;
  if (status == STATUS_OK) status = call.writeInt32(number);
  if (status == STATUS_OK) status = object->sendTransaction(1, call, &answer, 0);
  int32_t answered = 0;
  if (status == STATUS_OK) status = answer.readInt32(&answered);
  if (status == STATUS_OK) status = reply->writeInt32(answered);
  if (status == STATUS_OK) status = reply->writeUint64(process);
  return status;
}

Status passOn(uint32_t code, const Parcel& request, Parcel* reply) {
  if (code != 1) return STATUS_UNKNOWN_TRANSACTION;
  sp<IQuarn> object;
  int32_t number = 0;
  size_t entry = 0;
  Status status = readObjectAndNumber(request, &object, &number, &entry);
  if (status != STATUS_OK) return status;
  const sp<IServiceDirectory> manager = defaultServiceManager();
  const sp<IQuarn> caller = manager != nullptr ? manager->findService(String16("caller")) : nullptr;
  if (caller == nullptr) return STATUS_NAME_NOT_FOUND;
  Parcel call, answer;
  status = call.writeStrongQuarn(object);
  if (status == STATUS_OK) status = call.writeInt32(number);
  if (status == STATUS_OK) status = caller->sendTransaction(1, call, &answer, 0);
  if (status == STATUS_OK) reply->setData(answer.data(), answer.dataSize());
  return status;
}

// The descriptors open in this process, not counting the one that lists them.
Status countOpenDescriptors(int32_t* count) {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return statusFromErrno(errno);
  int32_t entries = 0;
  while (const dirent* entry = readdir(listing)) entries += entry->d_name[0] != '.';
  closedir(listing);
  *count = entries - 1;
  return STATUS_OK;
}

Status serveFiles(uint32_t code, const Parcel& request, Parcel* reply) {
  // A reply of this many bytes still fits behind the byte array's count.
  constexpr size_t kMaxRead = kMaxParcelSize - sizeof(int32_t);
  if (code == 1) {
    UniqueFd file;
    Status status = request.readFileDescriptor(&file);
    if (status != STATUS_OK) return status;
    std::vector<uint8_t> bytes(kMaxRead);
    const ssize_t got = pread(file.get(), bytes.data(), bytes.size(), 0);
    if (got < 0) return statusFromErrno(errno);
    return reply->writeByteArray(bytes.data(), static_cast<size_t>(got));
  }
  if (code == 2) {
    int32_t size = 0;
    Status status = request.readInt32(&size);
    if (status != STATUS_OK) return status;
    if (size < 0 || static_cast<size_t>(size) > kMaxRead) return STATUS_BAD_VALUE;
    std::string text(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    UniqueFd memory(memfd_create("tessil-test", MFD_CLOEXEC));
    if (!memory.valid()) return statusFromErrno(errno);
    if (pwrite(memory.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return STATUS_NO_MEMORY;
    return reply->writeFileDescriptor(std::move(memory));
  }
  if (code == 3) {
    int32_t count = 0;
    const Status status = countOpenDescriptors(&count);
    return status == STATUS_OK ? reply->writeInt32(count) : status;
  }
  return STATUS_UNKNOWN_TRANSACTION;
}

// The objects a keeper handed out and keeps alive; the runtime's references to them are weak.
struct Kept {
  std::mutex lock;
  std::vector<sp<IQuarn>> objects;
};

sp<IQuarn> makeKeeper() {
  auto kept = std::make_shared<Kept>();
  return sp<LocalService>::make(
      String16("tessil.test.IKeeper"), [kept](uint32_t code, const Parcel&, Parcel* reply) -> Status {
        if (code == 1) {
          const sp<IQuarn> object = sp<LocalService>::make(
              String16("tessil.test.IKept"), [](uint32_t keptCode, const Parcel&, Parcel* keptReply) {
                return keptCode == 1 ? keptReply->writeInt32(7) : STATUS_UNKNOWN_TRANSACTION;
              });
          std::lock_guard guard(kept->lock);
          kept->objects.push_back(object);
          return reply->writeStrongQuarn(object);
        }
        if (code == 2) {
          std::lock_guard guard(kept->lock);
          kept->objects.clear();
          return STATUS_OK;
        }
        return STATUS_UNKNOWN_TRANSACTION;
      });
}

sp<IQuarn> makeGate() {
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  return sp<LocalService>::make(String16("tessil.test.IGate"),
                                [gate](uint32_t code, const Parcel&, Parcel* reply) -> Status {
                                  std::unique_lock guard(gate->lock);
                                  if (code == 2) {
                                    gate->open = true;
                                    gate->opened.notify_all();
                                    return STATUS_OK;
                                  }
                                  if (code != 1) return STATUS_UNKNOWN_TRANSACTION;
                                  tout << "gate waiting" << endLine;
                                  flushStandardStreams();
                                  gate->opened.wait(guard, [&] { return gate->open; });
                                  return reply->writeInt32(1);
                                });
}

sp<IQuarn> makeForwarder(const std::string& target) {
  return sp<LocalService>::make(
      String16("tessil.test.IForward"),
      [target](uint32_t code, const Parcel& request, Parcel* reply) -> Status {
        if (code != 1) return STATUS_UNKNOWN_TRANSACTION;
        const sp<IServiceDirectory> manager = defaultServiceManager();
        const sp<IQuarn> object =
            manager != nullptr ? manager->findService(String16::fromUtf8(target)) : nullptr;
        if (object == nullptr) return STATUS_NAME_NOT_FOUND;
        Parcel answer;
        Status status = object->sendTransaction(1, Parcel(request.data(), request.dataSize()), &answer, 0);
        if (status != STATUS_OK) return status;
        reply->setData(answer.data(), answer.dataSize());
        return reply->writeInt32(dynamic_cast<LocalService*>(object.get()) != nullptr ? 1 : 0);
      });
}

class Everything : public everything::IEverythingService {
 public:
  ~Everything() override {
    std::vector<std::thread> repliers;
    {
      std::lock_guard guard(lock_);
      repliers.swap(repliers_);
    }
    for (std::thread& thread : repliers) thread.join();
  }

  Result<everything::Values> echo(TransactionContext&, everything::Values values) override { return values; }
  Result<std::optional<everything::Values>> echoMaybe(TransactionContext&,
                                                      std::optional<everything::Values> values) override {
    return values;
  }
  Result<int64_t> size(TransactionContext&, UniqueFd file) override {
    struct stat about {};
    if (fstat(file.get(), &about) != 0) return CallError(statusFromErrno(errno));
    return static_cast<int64_t>(about.st_size);
  }
  Result<UniqueFd> memory(TransactionContext&, std::string text) override {
    UniqueFd file(memfd_create("tessil-test", MFD_CLOEXEC));
    if (!file.valid() || pwrite(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return CallError(statusFromErrno(errno));
    return file;
  }
  Result<UniqueFd> maybeMemory(TransactionContext& context, std::optional<std::string> text) override {
    return text ? memory(context, std::move(*text)) : Result<UniqueFd>(UniqueFd());
  }
  Result<int32_t> callBack(TransactionContext&, everything::ICallbackProxy callback, int32_t value) override {
    return callback.called(value);
  }
  Result<everything::ICallbackProxy> echoCallback(TransactionContext&,
                                                  everything::ICallbackProxy callback) override {
    return callback;
  }
  Result<void> fail(TransactionContext&, int32_t code, std::string message) override {
    return code > 0 ? serviceError(code, std::move(message)) : CallError{code, 0, {}};
  }
  Result<int32_t> later(TransactionContext& context, int32_t value) override {
    std::lock_guard guard(lock_);
    repliers_.emplace_back(
        [reply = context.deferReply(), value]() mutable { static_cast<void>(replyLater(reply, value)); });
    return 0;  // Dropped: the kept reply answers.
  }
  Result<void> tell(TransactionContext&, everything::ICallbackProxy callback, std::string text) override {
    return callback.notify(text);
  }
  Result<void> nothing(TransactionContext&) override { return {}; }

 private:
  std::mutex lock_;
  // The threads that send kept replies, joined when the service goes.
  std::vector<std::thread> repliers_;
};

class ProfilesV1 : public v1::IProfilesService {
 public:
  Result<v1::Profile> echo(TransactionContext&, v1::Profile profile) override { return profile; }
};

class ProfilesV2 : public v2::IProfilesService {
 public:
  Result<v2::Profile> echo(TransactionContext&, v2::Profile profile) override { return profile; }
  Result<int32_t> count(TransactionContext&) override { return 2; }
};

class Labeller : public test::labeller::ILabellerService {
 public:
  Result<String16> label(TransactionContext&, int32_t number, String16 text) override {
    if (number < 0) return serviceError(test::labeller::ILabellerErrors::NEGATIVE, "no label below 0");
    return String16::fromUtf8(text.toUtf8() + " " + std::to_string(number));
  }
};

sp<IQuarn> makeService(const std::string& kind) {
  if (kind == "labeller") return sp<Labeller>::make();
  if (kind == "everything") return sp<Everything>::make();
  if (kind == "profiles1") return sp<ProfilesV1>::make();
  if (kind == "profiles2") return sp<ProfilesV2>::make();
  if (kind.starts_with("forward:")) return makeForwarder(kind.substr(8));
  if (kind == "gate") return makeGate();
  if (kind == "echo") {
    return sp<LocalService>::make(String16("tessil.test.IEcho"),
                                  [](uint32_t, const Parcel& request, Parcel* reply) {
                                    reply->setData(request.data(), request.dataSize());
                                    return STATUS_OK;
                                  });
  }
  if (kind == "failing") return sp<IQuarn>(new FailingDescriptorService());
  if (kind == "stalling") {
    return sp<LocalService>::make(String16("tessil.test.IStall"),
                                  [](uint32_t, const Parcel&, Parcel*) -> Status {
                                    // One write: stalls served at once on several threads print whole lines.
                                    tout << "received\n";
                                    flushStandardStreams();
                                    while (true) pause();
                                  });
  }
  if (kind == "caller") return sp<LocalService>::make(String16("tessil.test.ICaller"), callBack);
  if (kind == "middleman") return sp<LocalService>::make(String16("tessil.test.ICaller"), passOn);
  if (kind == "files") return sp<LocalService>::make(String16("tessil.test.IFiles"), serveFiles);
  if (kind == "keeper") return makeKeeper();
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  return runHostProgram(
      argc, argv,
      {.name = "tessil-test-host",
       .operands = "NAME=KIND...",
       .maxOperands = HostProgram::kAnyNumber,
       .addServices = [](ServiceHost& host, std::span<char* const> operands, std::string* failed) -> Status {
         for (const char* operand : operands) {
           const char* equals = strrchr(operand, '=');
           sp<IQuarn> service = equals != nullptr ? makeService(equals + 1) : nullptr;
           if (service == nullptr) {
             *failed = std::string("bad service ") + operand;
             return STATUS_BAD_VALUE;
           }
           const std::string name(operand, static_cast<size_t>(equals - operand));
           const Status status = host.addService(String16::fromUtf8(name), service);
           if (status != STATUS_OK) {
             *failed = name;
             return status;
           }
         }
         return STATUS_OK;
       }});
}
