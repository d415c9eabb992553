#include "tool/test_support.h"

#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);

  fflush(stdout);
  fflush(stderr);
  FILE* outFile = tmpfile();
  FILE* errFile = mergeStreams ? outFile : tmpfile();
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  dup2(fileno(outFile), STDOUT_FILENO);
  dup2(fileno(errFile), STDERR_FILENO);

  optind = 0;  // makes the scanner start afresh, as in a new process
  DovelRun run;
  run.status = dovelMain(static_cast<int>(storage.size()), argv.data());
  tessil::flushStandardStreams();
  fflush(stdout);
  fflush(stderr);

  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  run.out = readWhole(outFile);
  if (!mergeStreams) {
    run.err = readWhole(errFile);
    fclose(errFile);
  }
  fclose(outFile);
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
  reply->writeInt32(7);
  return answer_;
}

std::vector<uint8_t> bytesOf(const tessil::Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}
