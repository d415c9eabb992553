// tessil-test-client COMMAND SERVICE [N]: passes objects and descriptors to the test host's services for the
// end-to-end tests, printing one line per result. Commands:
//   callback SERVICE N  passes an object that answers code 1 with the int32 of its request plus 1000 to
//                       SERVICE (a caller or a middleman) with N; prints "answer A, names this process: yes"
//                       (or "no" when the reference that reached the caller named another process).
//   death SERVICE       asks for two notices of SERVICE's death, withdraws one, prints "linked"; once the
//                       other runs prints "notice" and what a call to SERVICE gives then.
//   kept SERVICE        gets an object from a keeper, calls it, has the keeper drop it, calls it again.
//   files SERVICE       passes a memory file to a files service and asks for one, then sends descriptors
//                       where they are refused, printing how many of them are left open; last it prints
//                       "waiting for SERVICE to go", and once SERVICE's process is gone sends it descriptors
//                       again.
// Exit status 0 when every step could be taken, 1 otherwise (after "tessil-test-client: STEP: REASON" on
// standard error, or a line saying which notice ran or that none came), 2 for bad arguments.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessil/base/system_call.h"
#include "tessil/ipc/process_runtime.h"
#include "tessil/quarn.h"
#include "tessil/text.h"

using namespace tessil;

namespace {

constexpr auto kPatience = std::chrono::minutes(1);

int fail(const char* step, Status status) {
  terr << "tessil-test-client: " << step << ": " << statusDescription(status) << endLine;
  return 1;
}

// Death notices run on the serving thread, which outlives main's stack.
struct Notices {
  std::mutex lock;
  std::condition_variable changed;
  bool kept = false;
  bool withdrawn = false;
};

// Links a notice that sets `flag` and wakes whoever waits on `notices`.
Status linkNotice(IQuarn& object, const std::shared_ptr<Notices>& notices, bool Notices::*flag,
                  uint64_t* link) {
  return object.notifyOnDeath(
      [notices, flag] {
        std::lock_guard guard(notices->lock);
        (*notices).*flag = true;
        notices->changed.notify_all();
      },
      link);
}

// Whether `flag` was set within the patience.
bool waitForNotice(const std::shared_ptr<Notices>& notices, bool Notices::*flag) {
  std::unique_lock guard(notices->lock);
  return notices->changed.wait_for(guard, kPatience, [&] { return (*notices).*flag; });
}

// Descriptors open in this process other than sockets: connections come and go with the runtime's own work
// (a call that finds its peer gone closes the connection), while every descriptor this program passes is a
// memory file.
int openDescriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(listing)) continue;
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) < 0 || strncmp(target, "socket:", 7) != 0) ++count;
  }
  closedir(listing);
  return count;
}

Status makeMemoryFile(std::string_view text, UniqueFd* file) {
  UniqueFd memory(memfd_create("tessil-test-client", MFD_CLOEXEC));
  if (!memory.valid()) return statusFromErrno(errno);
  if (pwrite(memory.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return STATUS_NO_MEMORY;
  *file = std::move(memory);
  return STATUS_OK;
}

// Writes `count` new memory files into `parcel`.
Status writeMemoryFiles(size_t count, Parcel* parcel) {
  Status status = STATUS_OK;
  for (size_t i = 0; i < count && status == STATUS_OK; ++i) {
    UniqueFd file;
    status = makeMemoryFile("x", &file);
    if (status == STATUS_OK) status = parcel->writeFileDescriptor(std::move(file));
  }
  return status;
}

int callback(IQuarn& service, int32_t number) {
  const sp<IQuarn> object = sp<LocalService>::make(
      String16("tessil.test.ICallback"), [](uint32_t code, const Parcel& request, Parcel* reply) -> Status {
        int32_t value = 0;
        if (code != 1 || request.readInt32(&value) != STATUS_OK) return STATUS_BAD_VALUE;
        return reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(value) + 1000u));
      });
  Parcel request, reply;
  Status status = request.writeStrongQuarn(object);
  if (status == STATUS_OK) status = request.writeInt32(number);
  if (status == STATUS_OK) status = service.sendTransaction(1, request, &reply, 0);
  int32_t answer = 0;
  uint64_t process = 0;
  if (status == STATUS_OK) status = reply.readInt32(&answer);
  if (status == STATUS_OK) status = reply.readUint64(&process);
  if (status != STATUS_OK) return fail("calling back", status);
  tout << "answer " << answer << ", names this process: "
       << (process == (ProcessRuntime::current() != nullptr ? ProcessRuntime::current()->ownProcess() : 0)
               ? "yes"
               : "no")
       << endLine;
  return 0;
}

int death(IQuarn& service) {
  auto notices = std::make_shared<Notices>();
  uint64_t kept = 0, withdrawn = 0;
  // The withdrawn notice is linked first: were it run anyway, it would run before the other, which ends the
  // wait.
  Status status = linkNotice(service, notices, &Notices::withdrawn, &withdrawn);
  if (status == STATUS_OK) status = linkNotice(service, notices, &Notices::kept, &kept);
  if (status == STATUS_OK) status = service.cancelDeathNotice(withdrawn);
  if (status != STATUS_OK) return fail("linking", status);
  tout << "linked" << endLine;
  flushStandardStreams();
  const bool noticed = waitForNotice(notices, &Notices::kept);
  bool withdrawnRan;
  {
    std::lock_guard guard(notices->lock);
    withdrawnRan = notices->withdrawn;
  }
  if (withdrawnRan || !noticed) {
    tout << (withdrawnRan ? "the withdrawn notice ran" : "no notice") << endLine;
    return 1;
  }
  Parcel request, reply;
  tout << "notice, then a call: " << statusDescription(service.sendTransaction(1, request, &reply, 0))
       << endLine;
  return 0;
}

int kept(IQuarn& keeper) {
  Parcel request, reply;
  Status status = keeper.sendTransaction(1, request, &reply, 0);
  sp<IQuarn> object;
  if (status == STATUS_OK) status = reply.readStrongQuarn(&object);
  if (status == STATUS_OK && object == nullptr) status = STATUS_BAD_VALUE;
  Parcel answer;
  if (status == STATUS_OK) status = object->sendTransaction(1, request, &answer, 0);
  int32_t value = 0;
  if (status == STATUS_OK) status = answer.readInt32(&value);
  if (status != STATUS_OK) return fail("calling the kept object", status);
  tout << "kept object answers " << value << endLine;
  status = keeper.sendTransaction(2, request, &reply, 0);
  if (status != STATUS_OK) return fail("dropping it", status);
  tout << "after the drop: " << statusDescription(object->sendTransaction(1, request, &answer, 0)) << endLine;
  return 0;
}

int files(IQuarn& service, const char* name) {
  constexpr std::string_view kText = "through a descriptor";
  Parcel request, reply;
  UniqueFd file;
  Status status = makeMemoryFile(kText, &file);
  if (status == STATUS_OK) status = request.writeFileDescriptor(std::move(file));
  if (status == STATUS_OK) status = service.sendTransaction(1, request, &reply, 0);
  std::vector<uint8_t> bytes;
  if (status == STATUS_OK) status = reply.readByteArray(&bytes);
  if (status != STATUS_OK) return fail("passing a descriptor", status);
  tout << "read back: " << std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())
       << endLine;

  request.clear();
  status = request.writeInt32(5);
  if (status == STATUS_OK) status = service.sendTransaction(2, request, &reply, 0);
  if (status == STATUS_OK) status = reply.readFileDescriptor(&file);
  char received[16];
  const ssize_t got = status == STATUS_OK ? pread(file.get(), received, sizeof received, 0) : -1;
  if (got < 0) return fail("asking for a descriptor", status != STATUS_OK ? status : statusFromErrno(errno));
  file.reset();
  tout << "received: " << std::string_view(received, static_cast<size_t>(got)) << endLine;

  int before = openDescriptors();
  Status refused;
  {
    Parcel full;
    status = writeMemoryFiles(kMaxParcelDescriptors, &full);
    UniqueFd extra;
    if (status == STATUS_OK) status = makeMemoryFile("x", &extra);
    if (status != STATUS_OK) return fail("filling a parcel", status);
    refused = full.writeFileDescriptor(std::move(extra));
  }
  tout << "a descriptor too many: " << statusDescription(refused) << ", left open "
       << openDescriptors() - before << endLine;

  // The service's own count, with a request of its own each time.
  auto serviceDescriptors = [&service] {
    Parcel none, count;
    return service.sendTransaction(3, none, &count, 0) == STATUS_OK ? count.readInt32() : -1;
  };
  before = openDescriptors();
  const int serviceBefore = serviceDescriptors();
  {
    Parcel full;
    status = writeMemoryFiles(kMaxParcelDescriptors, &full);
    if (status != STATUS_OK) return fail("filling a parcel", status);
    refused = service.sendTransaction(99, full, &reply, 0);
  }
  const int serviceAfter = serviceDescriptors();
  tout << "descriptors to an unknown code: " << statusDescription(refused) << ", left open "
       << openDescriptors() - before << " here, " << serviceAfter - serviceBefore << " there" << endLine;

  before = openDescriptors();
  {
    Parcel unread;
    request.clear();
    status = request.writeInt32(5);
    if (status == STATUS_OK) status = service.sendTransaction(2, request, &unread, 0);
    if (status != STATUS_OK) return fail("asking for a descriptor", status);
  }
  tout << "a reply's descriptor never read: left open " << openDescriptors() - before << endLine;

  auto notices = std::make_shared<Notices>();
  uint64_t link = 0;
  status = linkNotice(service, notices, &Notices::kept, &link);
  if (status != STATUS_OK) return fail("linking", status);
  tout << "waiting for " << name << " to go" << endLine;
  flushStandardStreams();
  if (!waitForNotice(notices, &Notices::kept)) {
    tout << "no notice" << endLine;
    return 1;
  }
  before = openDescriptors();
  {
    Parcel full;
    status = writeMemoryFiles(kMaxParcelDescriptors, &full);
    if (status != STATUS_OK) return fail("filling a parcel", status);
    refused = service.sendTransaction(1, full, &reply, 0);
  }
  tout << "descriptors to an object whose process is gone: " << statusDescription(refused) << ", left open "
       << openDescriptors() - before << endLine;
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string command = argc >= 3 ? argv[1] : "";
  const bool numbered = command == "callback";
  if (argc != (numbered ? 4 : 3) ||
      (!numbered && command != "death" && command != "kept" && command != "files")) {
    terr << "usage: tessil-test-client callback|death|kept|files SERVICE [N]" << endLine;
    return 2;
  }
  const sp<IServiceDirectory> manager = defaultServiceManager();
  if (manager == nullptr) return fail("finding the manager", STATUS_NO_SERVICE_MANAGER);
  const sp<IQuarn> service = manager->findService(String16::fromUtf8(argv[2]));
  if (service == nullptr) return fail(argv[2], STATUS_NAME_NOT_FOUND);
  if (command == "callback") return callback(*service, static_cast<int32_t>(atoi(argv[3])));
  if (command == "death") return death(*service);
  if (command == "kept") return kept(*service);
  return files(*service, argv[2]);
}
