// Typed interfaces end to end: proxies generated from e2e/interfaces/*.tsi, in this process, call the
// services generated from them in tessil-test-host, over the real transport.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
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

// The callback object this process hands the service: answers value + 1000 and keeps what it is told.
class Callback : public everything::ICallbackService {
 public:
  Result<int32_t> called(TransactionContext&, int32_t value) override { return value + 1000; }
  Result<void> notify(TransactionContext&, std::string text) override {
    std::lock_guard guard(lock_);
    told_.push_back(std::move(text));
    noted_.notify_all();
    return {};
  }
  // The first thing told, once it has come.
  std::string waitForTold() {
    std::unique_lock guard(lock_);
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
    ASSERT_EQ(ProcessRuntime::start(address_, {}, &runtime_), STATUS_OK);
    directory_ = ServiceManagerClient::connect(address_);
    ASSERT_NE(directory_, nullptr);
  }
  void TearDown() override {
    for (std::unique_ptr<ChildProcess>& host : hosts_) {
      int status;
      EXPECT_EQ(host->stop(Deadline::afterMilliseconds(kPatienceMilliseconds), &status), STATUS_OK);
    }
    if (runtime_ != nullptr) runtime_->stop();
    EndToEndTest::TearDown();
  }

  // Starts a test host that serves `kind` under that name, and finds it.
  sp<IQuarn> serve(const std::string& kind) {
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
  extremes.wide = String16(u"\u00e9\U0001F600 \"x\"");
  extremes.narrow = std::string(everything::QUOTED);
  for (int byte = 0; byte < 256; ++byte) extremes.raw.push_back(static_cast<uint8_t>(byte));
  extremes.colour = everything::Colour::BLUE;
  extremes.maybeColour = everything::Colour::GREEN;
  extremes.maybeWide = String16();
  extremes.words = {"", "two words", "\xc3\xbc"};
  extremes.points = {{}, {std::numeric_limits<int32_t>::max(), 0}};
  extremes.nested = {std::nullopt, std::vector<int32_t>{}, std::vector<int32_t>{1, -2, 3}};
  extremes.maybePoint = everything::Point{7, 8};
  extremes.point = {-1, -2};
  extremes.maybeRaw = std::vector<uint8_t>{};

  const struct {
    const char* name;
    everything::Values values;
  } cases[] = {{"defaults", {}}, {"extremes", extremes}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Result<everything::Values> echoed = service.echo(test.values);
    ASSERT_TRUE(echoed.ok()) << statusDescription(echoed.status());
    EXPECT_EQ(*echoed, test.values);
    Result<std::optional<everything::Values>> maybe = service.echoMaybe(test.values);
    ASSERT_TRUE(maybe.ok()) << statusDescription(maybe.status());
    EXPECT_EQ(*maybe, test.values);
  }
  const Result<std::optional<everything::Values>> none = service.echoMaybe(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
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
  EXPECT_EQ(pread(memory->get(), text, sizeof text, 0), 5);
  EXPECT_STREQ(text, "hello");
  Result<int64_t> size = service.size(*memory);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 5);
  Result<UniqueFd> none = service.maybeMemory(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->valid());
  Result<UniqueFd> some = service.maybeMemory("");
  ASSERT_TRUE(some.ok());
  EXPECT_TRUE(some->valid());

  const sp<Callback> callback = sp<Callback>::make();
  const everything::ICallbackProxy proxy(callback);
  Result<int32_t> answered = service.callBack(proxy, 5);
  ASSERT_TRUE(answered.ok()) << statusDescription(answered.status());
  EXPECT_EQ(*answered, 1005);
  // The reference comes back as this process's own object.
  Result<everything::ICallbackProxy> echoed = service.echoCallback(proxy);
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->object(), proxy.object());
  Result<everything::ICallbackProxy> null = service.echoCallback(everything::ICallbackProxy());
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(*null);
  EXPECT_TRUE(service.tell(proxy, "told one way").ok());
  EXPECT_EQ(callback->waitForTold(), "told one way");
  EXPECT_TRUE(service.nothing().ok());
}

TEST_F(InterfacesTest, FailuresArriveWithTheirStatusCodeAndText) {
  const everything::IEverythingProxy service(serve("everything"));
  const struct {
    const char* name;
    Result<void> result;
    CallError expected;
  } cases[] = {
      {"service error",
       service.fail(everything::IEverythingErrors::REFUSED, "no, \xc3\xbc"),
       {STATUS_SERVICE_ERROR, 7, "no, \xc3\xbc"}},
      {"status", service.fail(STATUS_PERMISSION_DENIED, "unsaid"), {STATUS_PERMISSION_DENIED, 0, ""}},
      {"empty proxy", everything::IEverythingProxy().nothing(), {STATUS_DEAD_OBJECT, 0, ""}},
      {"empty descriptor", Result<void>(service.size(UniqueFd()).status()), {STATUS_BAD_VALUE, 0, ""}},
      {"null object",
       Result<void>(service.callBack(everything::ICallbackProxy(), 1).status()),
       {STATUS_BAD_VALUE, 0, ""}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.result.status(), test.expected.status);
    EXPECT_EQ(test.result.error().code, test.expected.code);
    EXPECT_EQ(test.result.error().message, test.expected.message);
  }
  // A reply kept and sent from another thread.
  Result<int32_t> later = service.later(-42);
  ASSERT_TRUE(later.ok()) << statusDescription(later.status());
  EXPECT_EQ(*later, -42);
}

TEST_F(InterfacesTest, RequestsThatDoNotReadGetTheirStatusesAndTheDescriptionIsTheFile) {
  const sp<IQuarn> service = serve("everything");
  const String16& descriptor = everything::IEverythingProxy::descriptor();
  struct Case {
    const char* name;
    uint32_t code;
    std::function<void(Parcel*)> write;
    Status expected;
  };
  const Case cases[] = {
      {"unknown code", 12, [&](Parcel* p) { ASSERT_EQ(p->writeInterfaceToken(descriptor), STATUS_OK); },
       STATUS_UNKNOWN_TRANSACTION},
      {"bad token", 11, [](Parcel* p) { ASSERT_EQ(p->writeInterfaceToken(String16("other")), STATUS_OK); },
       STATUS_BAD_INTERFACE},
      {"no token", 11, [](Parcel*) {}, STATUS_BAD_INTERFACE},
      {"trailing bytes", 11,
       [&](Parcel* p) {
         ASSERT_EQ(p->writeInterfaceToken(descriptor), STATUS_OK);
         ASSERT_EQ(p->writeInt32(0), STATUS_OK);
       },
       STATUS_BAD_VALUE},
      {"short request", 9, [&](Parcel* p) { ASSERT_EQ(p->writeInterfaceToken(descriptor), STATUS_OK); },
       STATUS_BAD_VALUE},
      {"nullable marker 2", 2,
       [&](Parcel* p) {
         ASSERT_EQ(p->writeInterfaceToken(descriptor), STATUS_OK);
         ASSERT_EQ(p->writeInt32(2), STATUS_OK);
       },
       STATUS_BAD_VALUE},
      {"record size not a multiple of 4", 1,
       [&](Parcel* p) {
         ASSERT_EQ(p->writeInterfaceToken(descriptor), STATUS_OK);
         ASSERT_EQ(p->writeInt32(3), STATUS_OK);
         ASSERT_EQ(p->writeInt32(0), STATUS_OK);
       },
       STATUS_BAD_VALUE},
      {"record size past the end", 1,
       [&](Parcel* p) {
         ASSERT_EQ(p->writeInterfaceToken(descriptor), STATUS_OK);
         ASSERT_EQ(p->writeInt32(8), STATUS_OK);
         ASSERT_EQ(p->writeBool(true), STATUS_OK);
       },
       STATUS_BAD_VALUE},
      {"enum value not declared", 1,
       [&](Parcel* p) {
         ASSERT_EQ(p->writeInterfaceToken(descriptor), STATUS_OK);
         const size_t start = p->beginRecord();
         for (int32_t word : {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) {
           ASSERT_EQ(p->writeInt32(word), STATUS_OK);
         }
         ASSERT_EQ(p->endRecord(start), STATUS_OK);
       },
       STATUS_BAD_VALUE},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Parcel request, reply;
    test.write(&request);
    EXPECT_EQ(service->sendTransaction(test.code, request, &reply, 0), test.expected);
    EXPECT_EQ(reply.dataSize(), 0u);
  }

  Parcel empty, reply;
  ASSERT_EQ(service->sendTransaction(DESCRIPTION_QUERY_CODE, empty, &reply, 0), STATUS_OK);
  std::string description;
  ASSERT_EQ(reply.readUtf8String(&description), STATUS_OK);
  EXPECT_EQ(description, everything::IEverythingService::interfaceDescription());
  EXPECT_TRUE(description.starts_with("// Every type of the interface language")) << description;
}

TEST_F(InterfacesTest, RecordsEvolveBothWays) {
  const v1::IProfilesProxy oldToNew(serve("profiles2"));
  const v2::IProfilesProxy newToOld(serve("profiles1"));
  const v2::IProfilesProxy newToNew(oldToNew.object());

  // The newer service reads the fields it knows and gives its own back; the older client skips them.
  Result<v1::Profile> old = oldToNew.echo({"ann", 41});
  ASSERT_TRUE(old.ok()) << statusDescription(old.status());
  EXPECT_EQ(*old, (v1::Profile{"ann", 41}));
  // The older service drops the fields it does not know; the newer client gives them their defaults.
  const v2::Profile full{"bob", 52, {"a", "b"}, "paris"};
  Result<v2::Profile> dropped = newToOld.echo(full);
  ASSERT_TRUE(dropped.ok()) << statusDescription(dropped.status());
  EXPECT_EQ(*dropped, (v2::Profile{"bob", 52, {}, "nowhere"}));
  EXPECT_EQ(newToOld.count().status(), STATUS_UNKNOWN_TRANSACTION);
  Result<v2::Profile> kept = newToNew.echo(full);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, full);
  Result<int32_t> count = newToNew.count();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
}

}  // namespace
}  // namespace tessil::e2e
