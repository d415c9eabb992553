#include "tessil/transport/channel.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tessil/transport/frame_codec.h"
#include "tessil/transport/socket.h"

namespace tessil {

namespace {

// A frame's descriptors wait while the rest of the frame comes, and the read that ends it may bring the next
// frame's: a well-behaved peer never has more than two frames' worth waiting.
constexpr size_t kMaxWaitingDescriptors = 2 * kMaxFrameDescriptors;
// Reads with descriptors, or with descriptors lost, whose frames have not been decoded yet.
constexpr size_t kMaxWaitingReads = 16;
// Small frames without a descriptor are gathered into one write up to this size.
constexpr size_t kCoalesceLimit = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

Channel::Channel(UniqueFd socket, DescriptorPolicy policy) : socket_(std::move(socket)), policy_(policy) {}

Status Channel::queueFrame(FrameKind kind, uint32_t codeOrStatus, uint32_t flagsOrSequence,
                           const uint8_t* payload, size_t size, std::vector<UniqueFd> descriptors,
                           uint32_t target) {
  if (size > kMaxParcelSize) return STATUS_MESSAGE_TOO_LARGE;
  if (payload == nullptr && size != 0) return STATUS_BAD_VALUE;
  if (descriptors.size() > kMaxFrameDescriptors) return STATUS_BAD_VALUE;
  if (kind == FrameKind::kConnect && descriptors.size() != 1) return STATUS_BAD_VALUE;
  for (const UniqueFd& descriptor : descriptors) {
    if (!descriptor.valid()) return STATUS_BAD_VALUE;
  }
  // A frame with descriptors starts a write of its own, since the kernel attaches them to the first byte of a
  // write; other frames join the last write that has not started yet.
  const bool joins = descriptors.empty() && !outgoing_.empty() && outgoing_.back().offset == 0 &&
                     outgoing_.back().bytes.size() + kFrameHeaderSize + size <= kCoalesceLimit;
  if (!joins) outgoing_.emplace_back();
  Outgoing& write = outgoing_.back();
  const size_t start = write.bytes.size();
  write.bytes.resize(start + kFrameHeaderSize + size);
  uint8_t* at = write.bytes.data() + start;
  encodeFrameHeader(makeFrameHeader(kind, codeOrStatus, flagsOrSequence, target, size,
                                    static_cast<uint16_t>(descriptors.size())),
                    at);
  if (size != 0) std::memcpy(at + kFrameHeaderSize, payload, size);
  queuedDescriptors_ += descriptors.size();
  if (!descriptors.empty()) write.descriptors = std::move(descriptors);
  queuedBytes_ += kFrameHeaderSize + size;
  if (kind == FrameKind::kTransaction) ++transactionsSent_;
  return STATUS_OK;
}

Status Channel::flush() {
  while (!outgoing_.empty()) {
    Outgoing& front = outgoing_.front();
    int descriptors[kMaxFrameDescriptors];
    size_t count = 0;
    if (front.offset == 0) {
      for (const UniqueFd& descriptor : front.descriptors) descriptors[count++] = descriptor.get();
    }
    size_t sent = 0;
    const Status status = sendWithDescriptors(socket_.get(), front.bytes.data() + front.offset,
                                              front.bytes.size() - front.offset, descriptors, count, &sent);
    if (status == STATUS_WOULD_BLOCK) return STATUS_OK;
    if (status != STATUS_OK) return status;
    if (count > 0) {
      // The kernel holds its own references from here on.
      front.descriptors.clear();
      queuedDescriptors_ -= count;
    }
    front.offset += sent;
    queuedBytes_ -= sent;
    if (front.offset < front.bytes.size()) return STATUS_OK;
    outgoing_.pop_front();
  }
  return STATUS_OK;
}

Status Channel::sendAll(Deadline deadline) {
  while (true) {
    const Status status = flush();
    if (status != STATUS_OK) return status;
    if (outgoing_.empty()) return STATUS_OK;
    const Status waited = waitForEvents(socket_.get(), POLLOUT, deadline);
    if (waited != STATUS_OK) return waited;
  }
}

Status Channel::receiveAvailable(size_t budget) {
  if (streamFailure_ != STATUS_OK) return streamFailure_;
  size_t total = 0;
  Status status = STATUS_OK;
  // One read buffer per thread: a connection holds only what it has not decoded yet, not a whole chunk. It is
  // left uninitialised, so that only the pages a read fills are ever touched: zeroing it cost a short-lived
  // process such as dovel sixteen page faults.
  thread_local const std::unique_ptr<uint8_t[]> scratch =
      std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  while (total < budget) {
    const size_t wanted = std::min(kReadChunk, budget - total);
    size_t received = 0;
    std::vector<UniqueFd> descriptors;
    bool descriptorsLost = false;
    status = receiveWithDescriptors(socket_.get(), scratch.get(), wanted, &received, &descriptors,
                                    policy_ == DescriptorPolicy::kRefuse ? nullptr : &descriptorsLost);
    // A peer that passes something other than a connection must never have it used as one.
    if (policy_ == DescriptorPolicy::kConnectionsOnly) {
      for (const UniqueFd& descriptor : descriptors) {
        if (status == STATUS_OK) status = checkStreamSocket(descriptor.get());
      }
    }
    if (status != STATUS_OK) break;
    total += received;
    status = acceptBytes(scratch.get(), received, std::move(descriptors), descriptorsLost);
    if (status != STATUS_OK || received < wanted) break;
  }
  if (status == STATUS_WOULD_BLOCK) return total > 0 ? STATUS_OK : STATUS_WOULD_BLOCK;
  if (status != STATUS_OK) fail(status);
  return status;
}

void Channel::fail(Status status) {
  streamFailure_ = status;
  receivedDescriptors_.clear();
  waitingDescriptors_ = 0;
}

Status Channel::acceptBytes(const uint8_t* bytes, size_t size, std::vector<UniqueFd> descriptors,
                            bool descriptorsLost) {
  if (streamFailure_ != STATUS_OK) return streamFailure_;
  Status status = STATUS_OK;
  if (descriptorsLost || !descriptors.empty()) {
    // A sender attaches a frame's descriptors to the first byte of a write that starts with that frame; the
    // kernel ends a read with the data that brought descriptors. So a read brings the descriptors of at most
    // one frame, which starts within that read. Descriptors the kernel could not hand over whole are worth
    // nothing: their frame, still whole in these bytes, claims a place marked lost instead and is refused on
    // its own, while the stream stays good. Anything else is refused whole, and what came with it is closed.
    if (descriptorsLost) descriptors.clear();
    if (policy_ == DescriptorPolicy::kRefuse || size == 0 || descriptors.size() > kMaxFrameDescriptors ||
        receivedDescriptors_.size() >= kMaxWaitingReads ||
        waitingDescriptors_ + descriptors.size() > kMaxWaitingDescriptors) {
      status = STATUS_BAD_MESSAGE;
    } else {
      waitingDescriptors_ += descriptors.size();
      receivedDescriptors_.push_back(
          {std::move(descriptors), streamEnd_, streamEnd_ + size, descriptorsLost});
    }
  }
  if (status == STATUS_OK) {
    input_.insert(input_.end(), bytes, bytes + size);
    streamEnd_ += size;
    status = decode();
  }
  if (status != STATUS_OK) fail(status);
  return status;
}

Status Channel::decode() {
  while (true) {
    const size_t available = input_.size() - inputStart_;
    const uint8_t* at = input_.data() + inputStart_;
    const uint64_t position = streamEnd_ - available;
    // Descriptors whose read ended before this frame's start were claimed by no frame.
    if (!receivedDescriptors_.empty() && receivedDescriptors_.front().until <= position) {
      return STATUS_BAD_MESSAGE;
    }
    if (available < 4) break;
    // The length is checked before anything of that size is held, so a peer cannot make us allocate it.
    const uint32_t length = decodeFrameLength(at);
    Status status = checkFrameLength(length);
    if (status != STATUS_OK) return status;
    if (available < kFrameHeaderSize) break;
    FrameHeader header;
    status = decodeFrameHeader(at, &header);
    if (status != STATUS_OK) return status;
    if (available < uint64_t{length} + 4) break;
    const uint16_t descriptorCount = header.descriptorCount;
    Frame frame;
    // A frame without descriptors that reaches to the end of a read that brought some leaves them no frame
    // to claim them: refused before this frame is handed out.
    if (descriptorCount == 0 && !receivedDescriptors_.empty() &&
        receivedDescriptors_.front().until <= position + 4 + length) {
      return STATUS_BAD_MESSAGE;
    }
    if (descriptorCount > 0) {
      // Descriptors arrive with the first byte of the write that holds their frame, so they are here by now,
      // and came with the read that brought this frame's first byte: all that it announces, no more, no less.
      if (receivedDescriptors_.empty() || receivedDescriptors_.front().from > position) {
        return STATUS_BAD_MESSAGE;
      }
      Received& received = receivedDescriptors_.front();
      if (!received.lost && received.descriptors.size() != descriptorCount) return STATUS_BAD_MESSAGE;
      waitingDescriptors_ -= received.descriptors.size();
      frame.descriptors = std::move(received.descriptors);
      frame.descriptorLost = received.lost;
      receivedDescriptors_.pop_front();
    }
    frame.kind = static_cast<FrameKind>(header.kind);
    if (frame.kind == FrameKind::kTransaction) {
      frame.code = header.codeOrStatus;
      frame.flags = header.flagsOrSequence;
      frame.target = header.target;
      frame.sequence = ++transactionsReceived_;
    } else if (frame.kind == FrameKind::kReply) {
      frame.status = static_cast<Status>(header.codeOrStatus);
      frame.sequence = header.flagsOrSequence;
    }
    frame.payload.assign(at + kFrameHeaderSize, at + 4 + length);
    decodedBytes_ += frame.payload.size();
    ++framesDecoded_;
    frames_.push_back(std::move(frame));
    inputStart_ += 4 + length;
  }
  // Moving the partial frame to the front keeps the buffer at most one frame and one read long.
  if (inputStart_ == input_.size()) {
    input_.clear();
    inputStart_ = 0;
  } else if (inputStart_ > 0) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputStart_));
    inputStart_ = 0;
  }
  if (input_.capacity() > kReadChunk * 2 && input_.size() < kReadChunk) input_.shrink_to_fit();
  return STATUS_OK;
}

Status Channel::serviceEvents(uint32_t events, size_t readBudget) {
  if ((events & EPOLLOUT) != 0) {
    const Status status = flush();
    if (status != STATUS_OK) return status;
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return STATUS_OK;
  const Status status = receiveAvailable(readBudget);
  return status == STATUS_WOULD_BLOCK ? STATUS_OK : status;
}

size_t Channel::heldInputBytes() const {
  // A frame whose length is known counts whole from its first bytes: what the peer has announced, it may
  // send at any moment.
  size_t partial = pendingInputBytes();
  if (partial >= 4)
    partial = std::max<size_t>(partial, size_t{decodeFrameLength(input_.data() + inputStart_)} + 4);
  return partial + decodedBytes_;
}

size_t Channel::bytesToCompleteFrame() const {
  const size_t pending = pendingInputBytes();
  if (pending == 0) return 0;
  if (pending < 4) return 4 - pending;
  const size_t whole = size_t{decodeFrameLength(input_.data() + inputStart_)} + 4;
  return whole > pending ? whole - pending : 0;
}

uint32_t Channel::wantedEvents(size_t backlogBytes, size_t backlogDescriptors) const {
  const bool backlogged = isBacklogged(backlogBytes, backlogDescriptors);
  uint32_t events = backlogged ? 0u : static_cast<uint32_t>(EPOLLIN);
  if (queuedBytes_ > 0 || (!backlogged && !frames_.empty())) events |= EPOLLOUT;
  return events;
}

bool Channel::takeFrame(Frame* frame) {
  if (frames_.empty()) return false;
  decodedBytes_ -= frames_.front().payload.size();
  *frame = std::move(frames_.front());
  frames_.pop_front();
  return true;
}

Status Channel::receiveFrame(Frame* frame, Deadline deadline) {
  while (!takeFrame(frame)) {
    const Status status = receiveAvailable(kReadChunk);
    if (status == STATUS_OK) continue;
    if (status != STATUS_WOULD_BLOCK) return takeFrame(frame) ? STATUS_OK : status;
    const Status waited = waitForEvents(socket_.get(), POLLIN, deadline);
    if (waited != STATUS_OK) return waited;
  }
  return STATUS_OK;
}

}  // namespace tessil
