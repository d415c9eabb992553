#include "tessil/transport/connection_server.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace tessil {

Status ConnectionServer::create(const Limits& limits, Owner* owner,
                                std::unique_ptr<ConnectionServer>* server) {
  std::unique_ptr<ConnectionServer> made(new ConnectionServer(limits, owner));
  Status status = EventLoopControls::create(&made->loop_);
  if (status == STATUS_OK) status = Waker::create(&made->taskWaker_);
  if (status == STATUS_OK) status = made->loop_.poller->add(made->taskWaker_->fd(), EPOLLIN, kTasksToken);
  if (status != STATUS_OK) return status;
  *server = std::move(made);
  return STATUS_OK;
}

Status ConnectionServer::run() {
  bool stopped = false;
  while (!stopped) {
    const Status status = runOnce(Deadline::never(), &stopped);
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

Status ConnectionServer::runOnce(Deadline until, bool* stopped, std::unique_lock<std::mutex>* state) {
  *stopped = false;
  // What the last turn read may have filled the input budget: its clock must be running before the wait.
  noteInputTotal();
  const Deadline wake =
      Deadline::earlier(until, Deadline::earlier(nextPartialFrameDeadline(), owner_->nextTimer()));
  waitingUntil_ = wake;
  waiting_ = state != nullptr;
  // Only the waiting thread touches ready_ and the poller's buffer: the owner's other threads may act on the
  // server meanwhile, which the kernel's poll set allows.
  if (state != nullptr) state->unlock();
  const Status status = loop_.poller->wait(wake, &ready_);
  if (state != nullptr) state->lock();
  waiting_ = false;
  if (status != STATUS_OK) return status;
  closeStalledConnections();
  if (owner_->nextTimer().expired()) owner_->timerExpired();
  bool tasksQueued = false;
  for (const epoll_event& event : ready_) {
    const uint64_t token = event.data.u64;
    if (token == kTasksToken) {
      tasksQueued = true;
    } else if (token == kWakerToken) {
      loop_.waker->drain();
      *stopped = true;
      return STATUS_OK;
    }
    if (token == kSignalToken) {
      if (takeSignal(loop_.signals.get()) != 0) {
        *stopped = true;
        return STATUS_OK;
      }
    } else if (token < kFirstConnectionId) {
      owner_->ownEvents(token, event.events);
    } else {
      serve(token, event.events);
    }
  }
  // After the events, so that a task that closes what they name cannot pull it from under their handling.
  if (tasksQueued) runTasks();
  resumeWaitingForRoom();
  return STATUS_OK;
}

void ConnectionServer::settleAfterAction() {
  // What runOnce does after its events: replies written may have brought the queued bytes under their total.
  resumeWaitingForRoom();
  noteInputTotal();
  // Without a thread waiting, the next one to wait computes its deadline afresh.
  if (!waiting_) return;
  const Deadline next = Deadline::earlier(nextPartialFrameDeadline(), owner_->nextTimer());
  if (next.timePoint() < waitingUntil_.timePoint()) taskWaker_->wake();
}

void ConnectionServer::runOnLoop(Task task) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    first = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  // The loop drains the waker before it takes the queue, so a task queued behind others that were not taken
  // yet is taken with them, and one queued after the queue was taken finds it empty and wakes the loop.
  if (first) taskWaker_->wake();
}

void ConnectionServer::runTasks() {
  taskWaker_->drain();
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task();
}

Status ConnectionServer::addConnection(UniqueFd socket, uint64_t* id) {
  auto connection = std::make_unique<Connection>(std::move(socket), limits_.acceptsDescriptors
                                                                        ? Channel::DescriptorPolicy::kAny
                                                                        : Channel::DescriptorPolicy::kRefuse);
  const uint64_t made = nextId_++;
  connection->waitingForRoom = overBudget() || outputFull_;
  connection->events = connection->waitingForRoom ? 0u : static_cast<uint32_t>(EPOLLIN);
  const Status status = loop_.poller->add(connection->channel.fd(), connection->events, made);
  if (status != STATUS_OK) return status;
  if (connection->waitingForRoom) waitingForRoom_.insert(made);
  connections_.emplace(made, std::move(connection));
  *id = made;
  return STATUS_OK;
}

void ConnectionServer::closeConnection(uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  // Closing the connection's only descriptor takes it out of the poll set; a removal first would be one more
  // system call for every connection.
  heldInputBytes_ -= found->second->held;
  queuedReplyBytes_ -= found->second->queued;
  if (found->second->queued > 0) withOutput_.erase(id);
  noteOutputTotal();
  if (found->second->partialRunning) clocked_.erase(id);
  if (found->second->waitingForRoom) waitingForRoom_.erase(id);
  connections_.erase(found);
  owner_->connectionClosed(id);
}

Channel* ConnectionServer::channel(uint64_t id) {
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : &found->second->channel;
}

void ConnectionServer::flushAfterReply(uint64_t id) {
  deferredFlushes_.push_back(id);
  if (!handling_) flushDeferred();
}

void ConnectionServer::flushDeferred() {
  std::vector<uint64_t> pending;
  pending.swap(deferredFlushes_);
  for (uint64_t id : pending) {
    auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    if (found->second->channel.flush() != STATUS_OK) {
      closeConnection(id);
      continue;
    }
    updateInterest(id, *found->second);
  }
  resumeCompleted();
}

ConnectionServer::DeferredReplyId ConnectionServer::deferReply(uint64_t id) {
  if (!handling_ || handlingDeferred_ || id != handlingId_ || handlingOneWay_) return {};
  auto found = connections_.find(id);
  if (found == connections_.end()) return {};
  found->second->deferred.push_back(handlingSequence_);
  handlingDeferred_ = true;
  return {id, handlingSequence_};
}

Status ConnectionServer::completeDeferredReply(uint64_t id, Status status, const Parcel& reply) {
  auto found = connections_.find(id);
  if (found == connections_.end() || found->second->deferred.empty()) return STATUS_NAME_NOT_FOUND;
  return completeDeferredReply(id, found->second->deferred.front(), status, reply);
}

Status ConnectionServer::completeDeferredReply(uint64_t id, uint32_t sequence, Status status,
                                               const Parcel& reply, std::vector<UniqueFd> descriptors) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return STATUS_NAME_NOT_FOUND;
  Connection& connection = *found->second;
  const auto deferred = std::find(connection.deferred.begin(), connection.deferred.end(), sequence);
  if (deferred == connection.deferred.end()) return STATUS_NAME_NOT_FOUND;
  const bool tooMany = descriptors.size() > kMaxFrameDescriptors;
  if (tooMany) descriptors.clear();
  const Status queued = connection.channel.queueFrame(
      FrameKind::kReply, static_cast<uint32_t>(tooMany ? STATUS_MESSAGE_TOO_LARGE : status), sequence,
      tooMany ? nullptr : reply.data(), tooMany ? 0 : reply.dataSize(), std::move(descriptors));
  if (queued != STATUS_OK) return queued;
  connection.deferred.erase(deferred);
  completed_.push_back(id);
  // Inside a request the reply is written after that request's own, when the server is back in control:
  // writing it could close the connection under the owner.
  if (!handling_) resumeCompleted();
  return STATUS_OK;
}

void ConnectionServer::resumeCompleted() {
  // Handling what waited may complete more deferred replies; they join this loop instead of nesting.
  if (resuming_) return;
  resuming_ = true;
  for (size_t next = 0; next < completed_.size(); ++next) {
    const uint64_t id = completed_[next];
    auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    if (found->second->channel.flush() != STATUS_OK) {
      closeConnection(id);
      continue;
    }
    if (!handleRequests(id)) continue;
    account(id, *connections_.at(id));
  }
  completed_.clear();
  resuming_ = false;
}

bool ConnectionServer::feed(uint64_t id, const uint8_t* bytes, size_t size, std::vector<UniqueFd> descriptors,
                            bool descriptorsLost) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  return afterInput(id,
                    found->second->channel.acceptBytes(bytes, size, std::move(descriptors), descriptorsLost));
}

void ConnectionServer::serve(uint64_t id, uint32_t events) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Channel& channel = found->second->channel;
  size_t budget = limits_.readBudget;
  // With the input budget spent, a connection may finish the frame it has started but start no new one; with
  // the queued replies at their total, nothing is read. A hang-up is read all the same: what follows it is
  // the end of the stream, which frees what the peer held.
  if ((events & (EPOLLHUP | EPOLLERR)) == 0) {
    if (outputFull_) {
      budget = 0;
    } else if (overBudget()) {
      budget = std::min(budget, channel.bytesToCompleteFrame());
    }
  }
  afterInput(id, channel.serviceEvents(events, budget));
}

bool ConnectionServer::afterInput(uint64_t id, Status received) {
  if (!handleRequests(id)) return false;
  Connection& connection = *connections_.at(id);
  if (received != STATUS_OK) {
    // The peer is gone or broke the protocol; what it asked before that was answered as far as it could be.
    (void)connection.channel.flush();
    closeConnection(id);
    return false;
  }
  admitWaitingRequests(connection);
  account(id, connection);
  return true;
}

void ConnectionServer::admitWaitingRequests(Connection& connection) {
  // Replies go out in the order of the requests, so a request past the cap cannot be answered before those
  // ahead of it: it is marked, never handled, and answered with STATUS_TOO_MANY_REQUESTS in its turn. What
  // waits is bounded all the same: no more is read from a connection while its replies back up.
  const size_t waiting = connection.channel.decodedFrames();
  while (connection.admitted + connection.refused < waiting) {
    if (connection.refused == 0 && connection.admitted < limits_.outstandingRequests) {
      ++connection.admitted;
    } else {
      ++connection.refused;
    }
  }
}

bool ConnectionServer::handleRequests(uint64_t id) {
  while (true) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return false;
    Connection& connection = *found->second;
    // The replies of the last request count before the next one is taken.
    accountOutput(id, connection);
    if (outputFull_ || heldBackByDeferred(connection)) return true;
    if (connection.channel.isBacklogged(limits_.replyBacklogBytes, limits_.replyBacklogDescriptors))
      return true;
    Frame frame;
    if (!connection.channel.takeFrame(&frame)) return true;
    // Descriptors where the limits accept none were refused by the channel already.
    if (frame.kind != FrameKind::kTransaction) {
      closeConnection(id);
      return false;
    }
    // Waiting requests are admitted first and refused after, in the order they came.
    bool refused = false;
    if (connection.admitted > 0) {
      --connection.admitted;
    } else if (connection.refused > 0) {
      --connection.refused;
      refused = true;
    }
    handlingId_ = id;
    handlingSequence_ = frame.sequence;
    handlingOneWay_ = (frame.flags & kFrameFlagOneWay) != 0;
    handlingDeferred_ = false;
    Parcel reply;
    std::vector<UniqueFd> replyDescriptors;
    handling_ = true;
    // A request whose descriptors the kernel could not hand over cannot be served as asked; this process had
    // none free, which the peer need not pay for with its connection.
    Status status = refused                ? STATUS_TOO_MANY_REQUESTS
                    : frame.descriptorLost ? STATUS_NO_MEMORY
                                           : owner_->handleRequest(id, frame, &reply, &replyDescriptors);
    handling_ = false;
    const bool deferred = handlingDeferred_;
    if (replyDescriptors.size() > kMaxFrameDescriptors) {
      reply.clear();
      replyDescriptors.clear();
      status = STATUS_MESSAGE_TOO_LARGE;
    }
    // Handling may close connections, and this one may be among them.
    found = connections_.find(id);
    if (found == connections_.end()) {
      flushDeferred();
      return false;
    }
    if (deferred) {
      // With replies in any order the requests behind it are handled on; otherwise the loop's first check
      // stops here.
      flushDeferred();
      continue;
    }
    if ((frame.flags & kFrameFlagOneWay) != 0) {
      flushDeferred();
      continue;
    }
    Channel& channel = found->second->channel;
    const bool replied =
        channel.queueFrame(FrameKind::kReply, static_cast<uint32_t>(status), frame.sequence, reply.data(),
                           reply.dataSize(), std::move(replyDescriptors)) == STATUS_OK &&
        channel.flush() == STATUS_OK;
    // What the request queued for other connections goes out after its reply: the caller can be on its way
    // meanwhile.
    flushDeferred();
    if (!replied) {
      closeConnection(id);
      return false;
    }
  }
}

void ConnectionServer::account(uint64_t id, Connection& connection) {
  updateInterest(id, connection);

  // The clock times one frame while the connection is read: it starts with the frame's first byte, is not
  // restarted by a trickle of more bytes of it, and stands still while the connection is not read because its
  // replies back up, when the peer cannot send the rest however well it behaves.
  const uint64_t decoded = connection.channel.framesDecoded();
  const bool frameCompleted = decoded != connection.framesSeen;
  connection.framesSeen = decoded;
  if (connection.channel.pendingInputBytes() == 0) {
    // The usual case after a request: nothing to time, and nothing looked up for it.
    connection.partialElapsed = {};
    if (connection.partialRunning) {
      connection.partialRunning = false;
      clocked_.erase(id);
    }
    return;
  }
  const auto now = Deadline::Clock::now();
  const bool reading = (connection.events & EPOLLIN) != 0;
  if (frameCompleted) {
    // The part held now belongs to a new frame, which gets a clock of its own.
    connection.partialElapsed = {};
    connection.partialSince = now;
  }
  if (reading && !connection.partialRunning) {
    connection.partialRunning = true;
    connection.partialSince = now;
    clocked_.insert(id);
  } else if (!reading && connection.partialRunning) {
    connection.partialElapsed += now - connection.partialSince;
    connection.partialRunning = false;
    clocked_.erase(id);
  }
}

void ConnectionServer::accountInput(Connection& connection) {
  // A partial frame counts at the length it announces while the connection is read, since the peer may send
  // the rest at any moment; while it is not read, at what has come, which cannot grow. So connections held
  // back by their own replies take no room they cannot use from the others.
  const size_t held = (connection.events & EPOLLIN) != 0 ? connection.channel.heldInputBytes()
                                                         : connection.channel.receivedInputBytes();
  heldInputBytes_ = heldInputBytes_ - connection.held + held;
  connection.held = held;
}

void ConnectionServer::accountOutput(uint64_t id, Connection& connection) {
  const size_t queued = connection.channel.queuedBytes();
  if (queued == connection.queued) return;
  if (queued < connection.queued || connection.queued == 0) connection.outputSince = Deadline::Clock::now();
  if (connection.queued == 0) {
    withOutput_.insert(id);
  } else if (queued == 0) {
    withOutput_.erase(id);
  }
  queuedReplyBytes_ = queuedReplyBytes_ - connection.queued + queued;
  connection.queued = queued;
  noteOutputTotal();
}

void ConnectionServer::noteOutputTotal() {
  const bool full = queuedReplyBytes_ >= limits_.queuedReplyBytesTotal;
  if (full && !outputFull_) outputFullSince_ = Deadline::Clock::now();
  if (!full && outputFull_) outputJustFreed_ = true;
  outputFull_ = full;
}

void ConnectionServer::updateInterest(uint64_t id, Connection& connection) {
  accountOutput(id, connection);
  accountInput(connection);
  uint32_t events =
      connection.channel.wantedEvents(limits_.replyBacklogBytes, limits_.replyBacklogDescriptors);
  const uint32_t writeOnly = connection.channel.queuedBytes() > 0 ? EPOLLOUT : 0u;
  // A connection held back by its deferred replies is only written: its hang-up is reported all the same.
  if (heldBackByDeferred(connection)) events = writeOnly;
  // Past the input budget a connection starts no frame, and goes on with none it was stopped in: that one
  // counts again at its whole length once read. Past the total of queued replies nothing is read or handled.
  const bool waitingForRoom =
      (events & EPOLLIN) != 0 &&
      (outputFull_ ||
       (overBudget() && (connection.channel.pendingInputBytes() == 0 || (connection.events & EPOLLIN) == 0)));
  if (waitingForRoom) events = outputFull_ ? writeOnly : events & ~static_cast<uint32_t>(EPOLLIN);
  if (waitingForRoom != connection.waitingForRoom) {
    connection.waitingForRoom = waitingForRoom;
    if (waitingForRoom) {
      waitingForRoom_.insert(id);
    } else {
      waitingForRoom_.erase(id);
    }
  }
  if (events == connection.events) return;
  // Changing what a watched descriptor waits for fails only for want of kernel memory. The connection cannot
  // be closed here, under its callers; it keeps its old interest, and its next update tries again.
  if (loop_.poller->modify(connection.channel.fd(), events, id) == STATUS_OK) connection.events = events;
  accountInput(connection);
}

void ConnectionServer::resumeWaitingForRoom() {
  // Once the queued replies drop below their total, every waiting connection is looked at again, so that
  // the requests they hold decoded are handled even while no new frame may start.
  if (outputFull_ || waitingForRoom_.empty() || (overBudget() && !outputJustFreed_)) return;
  outputJustFreed_ = false;
  std::vector<uint64_t> waiting(waitingForRoom_.begin(), waitingForRoom_.end());
  // Every id in the set names a live connection: closing one takes it out.
  for (uint64_t id : waiting) updateInterest(id, *connections_.at(id));
}

void ConnectionServer::noteInputTotal() {
  const bool full = overBudget();
  if (full && !inputFull_) inputFullSince_ = Deadline::Clock::now();
  inputFull_ = full;
}

void ConnectionServer::closeHoldersOfInput() {
  // Requests decoded on connections the server does not read (their replies are deferred or back up) cannot
  // shrink until those connections are read again: held for the whole limit with the budget full, they would
  // keep every newcomer from starting a frame. The largest holders go first, and only until there is room.
  std::vector<std::pair<size_t, uint64_t>> holders;
  for (const auto& [id, connection] : connections_) {
    if (connection->held > 0 && (connection->events & EPOLLIN) == 0)
      holders.emplace_back(connection->held, id);
  }
  std::sort(holders.begin(), holders.end(), std::greater<>());
  for (const auto& [held, id] : holders) {
    if (!overBudget()) break;
    closeConnection(id);
  }
  inputFullSince_ = Deadline::Clock::now();
}

Deadline ConnectionServer::nextPartialFrameDeadline() const {
  if (clocked_.empty() && !outputFull_ && !inputFull_) return Deadline::never();
  const auto limit = std::chrono::milliseconds(limits_.partialFrameMilliseconds);
  auto earliest = Deadline::Clock::time_point::max();
  for (uint64_t id : clocked_) {
    const Connection& connection = *connections_.at(id);
    earliest = std::min(earliest, connection.partialSince + (limit - connection.partialElapsed));
  }
  if (inputFull_) earliest = std::min(earliest, inputFullSince_ + limit);
  if (outputFull_) {
    for (uint64_t id : withOutput_) {
      earliest = std::min(earliest, std::max(connections_.at(id)->outputSince, outputFullSince_) + limit);
    }
  }
  const auto left = earliest - Deadline::Clock::now();
  return Deadline::afterMilliseconds(
      std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void ConnectionServer::closeStalledConnections() {
  noteInputTotal();
  if (clocked_.empty() && !outputFull_ && !inputFull_) return;
  const auto now = Deadline::Clock::now();
  const auto limit = std::chrono::milliseconds(limits_.partialFrameMilliseconds);
  std::vector<uint64_t> stalled;
  for (uint64_t id : clocked_) {
    const Connection& connection = *connections_.at(id);
    if (now - connection.partialSince + connection.partialElapsed >= limit) stalled.push_back(id);
  }
  for (uint64_t id : stalled) closeConnection(id);
  noteInputTotal();
  if (inputFull_ && now - inputFullSince_ >= limit) {
    closeHoldersOfInput();
    noteInputTotal();
  }
  if (!outputFull_) return;
  // Peers that read none of their replies while the total is reached would keep every other client from
  // being served; those that read some are left, and the total comes down as they do.
  stalled.clear();
  for (uint64_t id : withOutput_) {
    if (now - std::max(connections_.at(id)->outputSince, outputFullSince_) >= limit) stalled.push_back(id);
  }
  for (uint64_t id : stalled) {
    if (!outputFull_) break;
    closeConnection(id);
  }
}

}  // namespace tessil
