/*
 * Tests LocalService's dispatch, InProcessServiceDirectory's registration, ordering and waiting,
 * and the order in which defaultServiceManager picks a directory. The last test changes the
 * process-wide seam and puts the platform connector back when it ends.
 */
#include "tessil/ipc/service_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tessil/ipc/service_manager_client.h"

namespace tessil {
namespace {

// The handler echoes the code as a uint32 followed by the request's bytes, so a reply shows what
// reached it.
sp<LocalService> echoService(const char* descriptor) {
  return sp<LocalService>::make(String16(descriptor),
                                [](uint32_t code, const Parcel& request, Parcel* reply) {
                                  reply->writeUint32(code);
                                  reply->writePadded(request.data(), request.dataSize());
                                  return STATUS_OK;
                                });
}

TEST(LocalServiceTest, AnswersTheDescriptorQueryItself) {
  sp<LocalService> service = echoService("a.IEcho");
  Parcel request, reply;
  // The descriptor query is answered without the handler, with the descriptor string the service
  // was made with.
  EXPECT_EQ(service->sendTransaction(DESCRIPTOR_QUERY_CODE, request, &reply, 0), STATUS_OK);
  EXPECT_EQ(reply.readString16(), String16("a.IEcho"));
}

TEST(LocalServiceTest, HandsOtherCodesToItsHandlerWithTheCursorAtTheStart) {
  sp<LocalService> service =
      sp<LocalService>::make(String16("a.I"), [](uint32_t code, const Parcel& request, Parcel*) {
        return request.readInt32() == 5 ? static_cast<Status>(code) : STATUS_BAD_VALUE;
      });
  Parcel request, reply;
  request.writeInt32(5);
  // The handler still reads 5, so the request reaches it with its read position back at the start.
  request.readInt32();  // leaves the cursor at the end, as a sender might
  // The handler returns the code itself as the status, so 9 comes back. The one-way form, with no
  // reply parcel, is expected to return the same.
  EXPECT_EQ(service->sendTransaction(9, request, &reply, 0), 9);
  EXPECT_EQ(service->sendTransaction(9, request, nullptr, FLAG_ONE_WAY), 9);
}

TEST(InProcessServiceDirectoryTest, RegistersFindsListsAndRemoves) {
  sp<InProcessServiceDirectory> directory = sp<InProcessServiceDirectory>::make();
  sp<LocalService> echo = echoService("a.IEcho");
  EXPECT_EQ(directory->addService(String16("b"), echo), STATUS_OK);
  EXPECT_EQ(directory->addService(String16(u"\u0100"), echo), STATUS_OK);
  EXPECT_EQ(directory->addService(String16("B"), echo), STATUS_OK);
  // The duplicate is refused, and findService below still returns the first echo.
  EXPECT_EQ(directory->addService(String16("b"), echoService("other")), STATUS_ALREADY_EXISTS);
  EXPECT_EQ(directory->addService(String16(), echo), STATUS_BAD_VALUE);
  EXPECT_EQ(directory->addService(String16("n"), nullptr), STATUS_BAD_VALUE);

  EXPECT_EQ(directory->findService(String16("b")), echo);
  EXPECT_EQ(directory->findService(String16("c")), nullptr);
  // By UTF-16 units "B" (0x42) comes before "b" (0x62), which comes before U+0100 (0x100).
  EXPECT_EQ(directory->listServiceNames(),
            (Vector<String16>{String16("B"), String16("b"), String16(u"\u0100")}));

  EXPECT_EQ(directory->removeService(String16("b")), STATUS_OK);
  EXPECT_EQ(directory->removeService(String16("b")), STATUS_NAME_NOT_FOUND);
  EXPECT_EQ(directory->findService(String16("b")), nullptr);
}

TEST(InProcessServiceDirectoryTest, AWaitEndsWhenTheNameIsAddedOrAtItsDeadline) {
  sp<InProcessServiceDirectory> directory = sp<InProcessServiceDirectory>::make();
  ASSERT_EQ(directory->addService(String16("here"), echoService("a.I")), STATUS_OK);
  sp<IQuarn> found;
  // A timeout of 0 looks once; the name is already there, so the call succeeds.
  EXPECT_EQ(directory->waitForService(String16("here"), 0, &found), STATUS_OK);
  EXPECT_NE(found, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(directory->waitForService(String16("absent"), 50, &found), STATUS_TIMED_OUT);
  // The wait for an absent name lasts at least its 50 ms before STATUS_TIMED_OUT.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // Another name added first wakes the waiter, which goes on waiting for its own.
  sp<IQuarn> awaited;
  Status waited = STATUS_BUSY;
  // The waiter may start before or after either addition. If it is already waiting, adding "other"
  // wakes it and it goes back to waiting. Adding "later" ends the wait either way.
  std::thread waiter([&] { waited = directory->waitForService(String16("later"), 60'000, &awaited); });
  ASSERT_EQ(directory->addService(String16("other"), echoService("a.I")), STATUS_OK);
  sp<LocalService> later = echoService("a.ILater");
  ASSERT_EQ(directory->addService(String16("later"), later), STATUS_OK);
  waiter.join();
  EXPECT_EQ(waited, STATUS_OK);
  EXPECT_EQ(awaited, sp<IQuarn>(later));
}

TEST(DefaultServiceManagerTest, InstalledThenConnectorThenNull) {
  installServiceManagerConnector(nullptr);
  // With no installed directory and a null connector, the result is null.
  EXPECT_EQ(defaultServiceManager(), nullptr);

  sp<InProcessServiceDirectory> connected = sp<InProcessServiceDirectory>::make();
  // A lambda is not the plain platform function, so defaultServiceManager calls it as it is.
  installServiceManagerConnector([connected] { return sp<IServiceDirectory>(connected); });
  EXPECT_EQ(defaultServiceManager(), connected);

  sp<InProcessServiceDirectory> installed = sp<InProcessServiceDirectory>::make();
  installServiceManager(installed);
  // An installed directory wins over any connector.
  EXPECT_EQ(defaultServiceManager(), installed);

  installServiceManager(nullptr);
  installServiceManagerConnector(nullptr);
  EXPECT_EQ(defaultServiceManager(), nullptr);
  // The seam is a process-wide static, so later tests would otherwise inherit the null connector.
  installServiceManagerConnector(connectToServiceManager);
}

}  // namespace
}  // namespace tessil
