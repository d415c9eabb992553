#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessil/quarn.h"
#include "tessil/text.h"

/// What one run of the driver left behind.
struct DovelRun {
  std::string out;  ///< standard output, or both streams in order when they were merged
  std::string err;
  int status = -1;
};

/// Runs the driver in this process with `arguments` after the program name, standard output and standard
/// error captured (into one file when `mergeStreams`), against the installed service manager.
DovelRun runDovel(const std::vector<std::string>& arguments, bool mergeStreams = false);

/// One transaction as a recording service saw it.
struct RecordedTransaction {
  uint32_t code;
  std::vector<uint8_t> request;
};

/// A service that records every transaction except the descriptor query and replies with `replyValue`
/// as an int32, or with the given status.
class RecordingService : public tessil::IQuarn {
 public:
  explicit RecordingService(tessil::String16 descriptor, tessil::Status answer = tessil::STATUS_OK)
      : descriptor_(std::move(descriptor)), answer_(answer) {}
  tessil::Status sendTransaction(uint32_t code, const tessil::Parcel& request, tessil::Parcel* reply,
                                 uint32_t flags) override;
  std::vector<RecordedTransaction> transactions;
  int descriptorQueries = 0;

 private:
  tessil::String16 descriptor_;
  tessil::Status answer_;
};

/// A service whose every transaction, the descriptor query included, fails with the given status.
class FailingService : public tessil::IQuarn {
 public:
  explicit FailingService(tessil::Status status) : status_(status) {}
  tessil::Status sendTransaction(uint32_t, const tessil::Parcel&, tessil::Parcel*, uint32_t) override {
    ++calls;
    return status_;
  }
  int calls = 0;

 private:
  tessil::Status status_;
};

/// The bytes of a parcel.
std::vector<uint8_t> bytesOf(const tessil::Parcel& parcel);

/// The usage text, as the tool prints it.
extern const char kUsageText[];
