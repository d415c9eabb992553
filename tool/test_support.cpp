/*
 * Captures one driver run inside the test process: runDovel builds an argv, points descriptors 1
 * and 2 at temporary files, calls the driver's entry point, restores the descriptors and reads the
 * files back. RecordingService answers descriptor queries with its descriptor and records every
 * other transaction's code and request bytes.
 */
#include "tool/test_support.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "tessil/base/unique_fd.h"

int dovelMain(int argc, char* argv[]);

const char kUsageText[] =
    "Usage: dovel [-h|-?]\n"
    "       dovel list\n"
    "       dovel check SERVICE\n"
    "       dovel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

namespace {

std::string readWhole(FILE* file) {
  std::string text;
  // The driver's writes went through a descriptor sharing this file's position, which they left at
  // the end.
  rewind(file);
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

}  // namespace

DovelRun runDovel(const std::vector<std::string>& arguments, bool mergeStreams) {
  std::vector<std::string> storage{"dovel"};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers point into storage, which is not resized afterwards and outlives the call.
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Every step is checked: output that went nowhere must fail the test, not read as empty text.
  using File = std::unique_ptr<FILE, int (*)(FILE*)>;
  const File outFile(tmpfile(), &fclose);
  // When merged, no error file is made; unique_ptr does not call fclose on a null pointer.
  const File errFile(mergeStreams ? nullptr : tmpfile(), &fclose);
  FILE* const errTarget = mergeStreams ? outFile.get() : errFile.get();
  DovelRun run;
  if (outFile == nullptr || errTarget == nullptr) {
    ADD_FAILURE() << "no temporary file for dovel's output";
    return run;
  }
  // Flushing first keeps output the test had buffered from landing in the capture files.
  EXPECT_EQ(fflush(stdout), 0);
  EXPECT_EQ(fflush(stderr), 0);
  const tessil::UniqueFd savedOut(dup(STDOUT_FILENO));
  const tessil::UniqueFd savedErr(dup(STDERR_FILENO));
  if (savedOut.valid() && savedErr.valid() && dup2(fileno(outFile.get()), STDOUT_FILENO) >= 0 &&
      dup2(fileno(errTarget), STDERR_FILENO) >= 0) {
    optind = 0;  // makes the scanner start afresh, as in a new process
    run.status = dovelMain(static_cast<int>(storage.size()), argv.data());
    // Buffered output must reach the files before the descriptors are restored, or it would go to
    // the real streams.
    tessil::flushStandardStreams();
    EXPECT_EQ(fflush(stdout), 0);
    EXPECT_EQ(fflush(stderr), 0);
  } else {
    ADD_FAILURE() << "could not send dovel's output to a file";
  }
  if (savedOut.valid()) {
    EXPECT_GE(dup2(savedOut.get(), STDOUT_FILENO), 0);
  }
  if (savedErr.valid()) {
    EXPECT_GE(dup2(savedErr.get(), STDERR_FILENO), 0);
  }
  run.out = readWhole(outFile.get());
  // When merged, err stays empty and out holds both streams.
  if (!mergeStreams) run.err = readWhole(errFile.get());
  return run;
}

tessil::Status RecordingService::sendTransaction(uint32_t code, const tessil::Parcel& request,
                                                 tessil::Parcel* reply, uint32_t /*flags*/) {
  if (code == tessil::DESCRIPTOR_QUERY_CODE) {
    ++descriptorQueries;
    EXPECT_EQ(request.dataSize(), 0u) << "the descriptor query carries an empty request";
    return reply->writeString16(descriptor_);
  }
  transactions.push_back({code, bytesOf(request)});
  // Every other request gets 7 in the reply and the status given at construction.
  reply->writeInt32(7);
  return answer_;
}

std::vector<uint8_t> bytesOf(const tessil::Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}
