#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/transport/deadline.h"
#include "tessil/transport/frame.h"

namespace tessil {

/// A framed, non-blocking connection over a Unix stream socket: an outgoing queue of frames and an incoming
/// decoder. Used both from event loops (receiveAvailable, flush) and by blocking callers (sendAll,
/// receiveFrame, which wait with poll until a deadline). Not thread-safe.
class Channel {
 public:
  /// Which descriptors the peer may send; any other makes the stream bad, and every descriptor that came with
  /// it is closed.
  enum class DescriptorPolicy {
    /// None at all.
    kRefuse,
    /// Stream sockets only (checkStreamSocket): connections that the service manager, already checked,
    /// brokers.
    kConnectionsOnly,
    /// Any kind: files, pipes, memory files and sockets that parcels carry between processes.
    kAny,
  };

  /// Takes the socket, which must be non-blocking.
  explicit Channel(UniqueFd socket, DescriptorPolicy policy = DescriptorPolicy::kRefuse);

  int fd() const { return socket_.get(); }

  /// Appends a frame to the outgoing queue; its descriptors go with its first byte. STATUS_MESSAGE_TOO_LARGE
  /// for a payload over kMaxParcelSize, STATUS_BAD_VALUE for a null payload with a nonzero size, more than
  /// kMaxFrameDescriptors descriptors, an invalid one, or a connect frame without exactly one; a frame
  /// refused closes its descriptors.
  [[nodiscard]] Status queueFrame(FrameKind kind, uint32_t codeOrStatus, uint32_t flagsOrSequence,
                                  const uint8_t* payload, size_t size, std::vector<UniqueFd> descriptors = {},
                                  uint32_t target = 0);
  /// Writes as much of the outgoing queue as the socket takes now: STATUS_OK, whether or not some is left;
  /// STATUS_DEAD_OBJECT or another failure when the connection is broken.
  [[nodiscard]] Status flush();
  /// Flushes until the queue is empty, waiting for the socket as needed; STATUS_TIMED_OUT at the deadline.
  [[nodiscard]] Status sendAll(Deadline deadline);
  /// Bytes queued and not yet written.
  size_t queuedBytes() const { return queuedBytes_; }
  /// Descriptors queued and not yet handed to the kernel.
  size_t queuedDescriptors() const { return queuedDescriptors_; }

  /// Reads what the socket holds now, at most about `budget` bytes, and decodes the complete frames.
  /// STATUS_OK when something was read, STATUS_WOULD_BLOCK when nothing was there, STATUS_DEAD_OBJECT at the
  /// end of the stream, STATUS_BAD_MESSAGE or STATUS_MESSAGE_TOO_LARGE for a bad stream. Frames decoded
  /// before a failure can still be taken with takeFrame.
  [[nodiscard]] Status receiveAvailable(size_t budget);
  /// Decodes bytes as if they had just been read from the socket with `descriptors` attached, or with
  /// descriptors the kernel could not hand over whole (`descriptorsLost`: those given are closed); what
  /// receiveAvailable does after each read. Lets the decoder be driven without a socket.
  [[nodiscard]] Status acceptBytes(const uint8_t* bytes, size_t size, std::vector<UniqueFd> descriptors = {},
                                   bool descriptorsLost = false);
  /// Decoded frames not yet taken.
  size_t decodedFrames() const { return frames_.size(); }
  /// Whether a decoded frame waits to be taken.
  bool hasFrame() const { return !frames_.empty(); }
  /// Takes the next decoded frame; false when none is complete.
  bool takeFrame(Frame* frame);
  /// Waits for the next complete frame until the deadline.
  [[nodiscard]] Status receiveFrame(Frame* frame, Deadline deadline);

  /// For an event loop: writes what is queued when `events` (epoll flags) says the socket takes more, then
  /// reads what has come when they say there is input or a hang-up. STATUS_OK, or the status that ends the
  /// connection; frames decoded before it can still be taken.
  [[nodiscard]] Status serviceEvents(uint32_t events, size_t readBudget);

  /// Whether at least this many bytes or descriptors wait to be written: the owner should take no more
  /// requests from the peer until they are.
  bool isBacklogged(size_t bytes, size_t descriptors) const {
    return queuedBytes_ >= bytes || queuedDescriptors_ >= descriptors;
  }
  /// The epoll events an event loop wants for this channel: input unless backlogged, output while anything is
  /// queued, and output too while decoded frames wait and there is room to answer them (so the loop comes
  /// back to them even if the peer sends nothing more).
  uint32_t wantedEvents(size_t backlogBytes, size_t backlogDescriptors) const;

  /// Bytes received and not yet decoded into frames: a partial frame.
  size_t pendingInputBytes() const { return input_.size() - inputStart_; }
  /// What input holds memory: a partial frame at the length its header announces, and the decoded frames.
  size_t heldInputBytes() const;
  /// What input holds now: the bytes of a partial frame received so far, and the decoded frames.
  size_t receivedInputBytes() const { return pendingInputBytes() + decodedBytes_; }
  /// The bytes still to come of the partial frame (up to its length field while that is incomplete); 0 when
  /// none is started.
  size_t bytesToCompleteFrame() const;
  /// Frames decoded since the channel was made.
  uint64_t framesDecoded() const { return framesDecoded_; }
  /// The sequence number of the last transaction queued on this channel; 0 before the first.
  uint32_t lastTransactionSent() const { return transactionsSent_; }

 private:
  struct Outgoing {
    std::vector<uint8_t> bytes;
    size_t offset = 0;
    std::vector<UniqueFd> descriptors;
  };

  [[nodiscard]] Status decode();
  // Marks the stream bad for good and closes every descriptor that waits for its frame.
  void fail(Status status);

  UniqueFd socket_;
  DescriptorPolicy policy_;
  std::deque<Outgoing> outgoing_;
  size_t queuedBytes_ = 0;
  size_t queuedDescriptors_ = 0;
  std::vector<uint8_t> input_;
  size_t inputStart_ = 0;
  // The descriptors of one read and the stream offsets of that read: their frame starts there.
  struct Received {
    std::vector<UniqueFd> descriptors;
    uint64_t from = 0;
    uint64_t until = 0;
    // The kernel could not hand them over whole for want of free descriptors.
    bool lost = false;
  };
  std::deque<Received> receivedDescriptors_;
  // The descriptors held in receivedDescriptors_.
  size_t waitingDescriptors_ = 0;
  // Bytes received on the stream so far, summed in 64 bits.
  uint64_t streamEnd_ = 0;
  std::deque<Frame> frames_;
  // The payload bytes of frames_.
  size_t decodedBytes_ = 0;
  uint64_t framesDecoded_ = 0;
  uint32_t transactionsSent_ = 0;
  uint32_t transactionsReceived_ = 0;
  Status streamFailure_ = STATUS_OK;
};

}  // namespace tessil
