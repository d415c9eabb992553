// Typed interfaces end to end: proxies generated from e2e/interfaces/*.tsi, in this process, call the
// services generated from them in tessil-test-host, over the real transport.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>

#include "e2e/e2e_support.h"
#include "everything_interface.h"
#include "evolving_v1_interface.h"
#include "evolving_v2_interface.h"
#include "tessil/ipc/process_runtime.h"
#include "tessil/ipc/service_manager_client.h"

namespace tessil::e2e {
namespace {

namespace everything = tessil::test::everything;
namespace v1 = tessil::test::evolving::v1;
namespace v2 = tessil::test::evolving::v2;

// The value of a call that should succeed; on failure the test fails and the value is T's empty one.
template <class T>
T succeeded(Result<T> result) {
  // On failure the status is described in the test log, and T's default is returned so that
  // comparisons fail on the value instead of touching an empty result.
  EXPECT_TRUE(result.ok()) << statusDescription(result.status());
  return result.ok() ? std::move(result.value()) : T();
}

// The callback object this process hands the service: answers value + 1000 and keeps what it is told.
class Callback : public everything::ICallbackService {
 public:
  // Adds 1000 to the argument, so service.callBack(proxy, 5) is expected to give 1005.
  Result<int32_t> called(TransactionContext&, int32_t value) override { return value + 1000; }
  Result<void> notify(TransactionContext&, std::string text) override {
    std::lock_guard guard(lock_);
    told_.push_back(std::move(text));
    // Notified under the lock after the push, so a waiter woken here always finds the text in
    // told_.
    noted_.notify_all();
    return {};
  }
  // The first thing told, once it has come.
  std::string waitForTold() {
    std::unique_lock guard(lock_);
    // The predicate guards against spurious wakeups; after the patience runs out with nothing
    // told, "" is returned.
    noted_.wait_for(guard, std::chrono::milliseconds(kPatienceMilliseconds), [&] { return !told_.empty(); });
    return told_.empty() ? "" : told_.front();
  }

 private:
  std::mutex lock_;
  std::condition_variable noted_;
  std::vector<std::string> told_;
};

class InterfacesTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // This process gets a runtime of its own at the fixture's manager; it must exist before any
    // proxy is made, and TearDown stops it only after the hosts.
    ASSERT_EQ(ProcessRuntime::start(address_, {}, &runtime_), STATUS_OK);
    directory_ = ServiceManagerClient::connect(address_);
    ASSERT_NE(directory_, nullptr);
  }
  void TearDown() override {
    // Hosts are stopped before the runtime and the manager; an entry is null when its startReady
    // failed.
    for (std::unique_ptr<ChildProcess>& host : hosts_) {
      int status;
      if (host == nullptr) continue;
      EXPECT_EQ(host->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
    }
    // Null when SetUp failed before the runtime started.
    if (runtime_ != nullptr) runtime_->stop();
    EndToEndTest::TearDown();
  }

  // Starts a test host that serves `kind` under that name, and finds it.
  sp<IQuarn> serve(const std::string& kind) {
    // The operand names the service after its kind, e.g. "everything=everything".
    hosts_.push_back(startReady("tessil-test-host", {kind + "=" + kind}));
    sp<IQuarn> object;
    EXPECT_EQ(directory_->waitForService(String16::fromUtf8(kind), kPatienceMilliseconds, &object),
              STATUS_OK);
    return object;
  }

  sp<ProcessRuntime> runtime_;
  sp<IServiceDirectory> directory_;
  std::vector<std::unique_ptr<ChildProcess>> hosts_;
};

TEST_F(InterfacesTest, EveryTypeRoundTripsWithItsEdgeValues) {
  const everything::IEverythingProxy service(serve("everything"));
  everything::Values extremes;
  extremes.flag = true;
  extremes.small = everything::SMALLEST_INT32;
  extremes.unsigned32 = everything::LARGEST_UINT32;
  extremes.big = everything::SMALLEST_INT64;
  extremes.unsigned64 = everything::LARGEST_UINT64;
  extremes.ratio = -std::numeric_limits<double>::infinity();
  // Holds a character outside the basic plane, which takes two UTF-16 units, plus embedded quotes.
  extremes.wide = String16(u"\u00e9\U0001F600 \"x\"");
  extremes.narrow = std::string(everything::QUOTED);
  // Every byte value from 0 to 255 once.
  for (int byte = 0; byte < 256; ++byte) extremes.raw.push_back(static_cast<uint8_t>(byte));
  extremes.colour = everything::Colour::BLUE;
  extremes.maybeColour = everything::Colour::GREEN;
  // Empty-but-present values (an empty String16, an empty vector) must come back present, not as
  // absent ones.
  extremes.maybeWide = String16();
  extremes.words = {"", "two words", "\xc3\xbc"};
  extremes.points = {{}, {std::numeric_limits<int32_t>::max(), 0}};
  extremes.nested = {std::nullopt, std::vector<int32_t>{}, std::vector<int32_t>{1, -2, 3}};
  extremes.maybePoint = everything::Point{7, 8};
  extremes.maybeRaw = std::vector<uint8_t>{};

  const struct {
    const char* name;
    everything::Values values;
  } cases[] = {{"defaults", {}}, {"extremes", extremes}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(succeeded(service.echo(test.values)), test.values);
    EXPECT_EQ(succeeded(service.echoMaybe(test.values)), test.values);
  }
  EXPECT_EQ(succeeded(service.echoMaybe(std::nullopt)), std::nullopt);
  // What a record's fields are when nothing was said of them.
  EXPECT_EQ(everything::Values{}.small, -5);
  EXPECT_EQ(everything::Values{}.colour, everything::Colour::RED);
  EXPECT_EQ(everything::Values{}.wide, String16(u"wide \"\u00e9\""));
  EXPECT_EQ(everything::Point{}.y, -1);
}

TEST_F(InterfacesTest, DescriptorsAndObjectsCrossBothWays) {
  const everything::IEverythingProxy service(serve("everything"));
  Result<UniqueFd> memory = service.memory("hello");
  ASSERT_TRUE(memory.ok()) << statusDescription(memory.status());
  char text[8] = {};
  // The buffer is zeroed and longer than the five bytes read, so the text stays terminated.
  EXPECT_EQ(pread(memory->get(), text, sizeof text, 0), 5);
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(succeeded(service.size(*memory)), 5);
  // An absent descriptor comes back invalid, while an empty string still yields a valid one.
  EXPECT_FALSE(succeeded(service.maybeMemory(std::nullopt)).valid());
  EXPECT_TRUE(succeeded(service.maybeMemory("")).valid());

  const sp<Callback> callback = sp<Callback>::make();
  const everything::ICallbackProxy proxy(callback);
  EXPECT_EQ(succeeded(service.callBack(proxy, 5)), 1005);
  // The reference comes back as this process's own object.
  EXPECT_EQ(succeeded(service.echoCallback(proxy)).object(), proxy.object());
  // An empty callback proxy comes back empty.
  EXPECT_FALSE(succeeded(service.echoCallback(everything::ICallbackProxy())));
  EXPECT_TRUE(service.tell(proxy, "told one way").ok());
  // tell's result says only that the call went out; the text's arrival is awaited separately.
  EXPECT_EQ(callback->waitForTold(), "told one way");
  EXPECT_TRUE(service.nothing().ok());
}

TEST_F(InterfacesTest, FailuresArriveWithTheirStatusCodeAndText) {
  const everything::IEverythingProxy service(serve("everything"));
  const everything::ICallbackProxy null;
  // A service error carries the interface's code (7 for REFUSED) and its text. A plain status
  // carries neither, so "unsaid" is dropped.
  const int32_t refused = everything::IEverythingErrors::REFUSED;
  const struct {
    const char* name;
    Result<void> result;
    CallError expected;
  } cases[] = {
      {"service error", service.fail(refused, "no, \xc3\xbc"), {STATUS_SERVICE_ERROR, 7, "no, \xc3\xbc"}},
      {"status", service.fail(STATUS_PERMISSION_DENIED, "unsaid"), {STATUS_PERMISSION_DENIED, 0, ""}},
      {"empty proxy", everything::IEverythingProxy().nothing(), {STATUS_DEAD_OBJECT, 0, ""}},
      {"empty descriptor", Result<void>(service.size(UniqueFd()).status()), {STATUS_BAD_VALUE, 0, ""}},
      {"null object", Result<void>(service.callBack(null, 1).status()), {STATUS_BAD_VALUE, 0, ""}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.result.status(), test.expected.status);
    EXPECT_EQ(test.result.error().code, test.expected.code);
    EXPECT_EQ(test.result.error().message, test.expected.message);
  }
  // A reply kept and sent from another thread.
  EXPECT_EQ(succeeded(service.later(-42)), -42);
}

TEST_F(InterfacesTest, RequestsThatDoNotReadGetTheirStatusesAndTheDescriptionIsTheFile) {
  const sp<IQuarn> service = serve("everything");
  // A Values record of zeros whose colour, its tenth field, is 0: a value Colour does not declare.
  std::vector<int32_t> zeroColour(19, 0);
  // The first word is the record's size in bytes: the 18 words after it times 4 gives 72.
  zeroColour[0] = 18 * 4;
  // "record size past the end" claims 8 bytes with only one 4-byte word after it, and "trailing
  // bytes" adds one word the method does not read.
  const struct {
    const char* name;
    uint32_t code;
    const char* token;  // null: none
    std::vector<int32_t> words;
    Status expected;
  } cases[] = {
      {"unknown code", 12, "tessil.test.everything.IEverything", {}, STATUS_UNKNOWN_TRANSACTION},
      {"bad token", 11, "other", {}, STATUS_BAD_INTERFACE},
      {"no token", 11, nullptr, {}, STATUS_BAD_INTERFACE},
      {"trailing bytes", 11, "tessil.test.everything.IEverything", {0}, STATUS_BAD_VALUE},
      {"short request", 9, "tessil.test.everything.IEverything", {}, STATUS_BAD_VALUE},
      {"nullable marker 2", 2, "tessil.test.everything.IEverything", {2}, STATUS_BAD_VALUE},
      {"record size not a multiple of 4", 1, "tessil.test.everything.IEverything", {3, 0}, STATUS_BAD_VALUE},
      {"record size past the end", 1, "tessil.test.everything.IEverything", {8, 1}, STATUS_BAD_VALUE},
      {"enum value not declared", 1, "tessil.test.everything.IEverything", zeroColour, STATUS_BAD_VALUE},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Parcel request, reply;
    Status written = test.token != nullptr ? request.writeInterfaceToken(String16(test.token)) : STATUS_OK;
    // Once a write fails, the later writes are skipped and the first failure is kept.
    for (int32_t word : test.words) written = written == STATUS_OK ? request.writeInt32(word) : written;
    ASSERT_EQ(written, STATUS_OK);
    EXPECT_EQ(service->sendTransaction(test.code, request, &reply, 0), test.expected);
    // Each refused request leaves the reply empty.
    EXPECT_EQ(reply.dataSize(), 0u);
  }

  Parcel empty, reply;
  // The description query carries no interface token, so an empty parcel is enough.
  ASSERT_EQ(service->sendTransaction(DESCRIPTION_QUERY_CODE, empty, &reply, 0), STATUS_OK);
  std::string description;
  ASSERT_EQ(reply.readUtf8String(&description), STATUS_OK);
  EXPECT_EQ(description, everything::IEverythingService::interfaceDescription());
  EXPECT_TRUE(description.starts_with("// Every type of the interface language")) << description;
}

TEST_F(InterfacesTest, RecordsEvolveBothWays) {
  // oldToNew is a v1 proxy on the v2 service; newToNew reuses the same object behind a v2 proxy.
  const v1::IProfilesProxy oldToNew(serve("profiles2"));
  const v2::IProfilesProxy newToOld(serve("profiles1"));
  const v2::IProfilesProxy newToNew(oldToNew.object());

  // The newer service reads the fields it knows and gives its own back; the older client skips them.
  EXPECT_EQ(succeeded(oldToNew.echo({"ann", 41})), (v1::Profile{"ann", 41}));
  // The older service drops the fields it does not know; the newer client gives them their defaults.
  const v2::Profile full{"bob", 52, {"a", "b"}, "paris"};
  // The lost fields take v2's defaults: the list comes back empty and "paris" becomes "nowhere".
  EXPECT_EQ(succeeded(newToOld.echo(full)), (v2::Profile{"bob", 52, {}, "nowhere"}));
  // The older service has no count method, so the call is refused as unknown.
  EXPECT_EQ(newToOld.count().status(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(succeeded(newToNew.echo(full)), full);
  EXPECT_EQ(succeeded(newToNew.count()), 2);
}

}  // namespace
}  // namespace tessil::e2e
