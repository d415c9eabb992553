#include "tessil/parcel/iquarn.h"

namespace tessil {

DeferredReply& DeferredReply::operator=(DeferredReply&& other) noexcept {
  if (this != &other) {
    if (sink_ != nullptr) sink_->send(STATUS_DEAD_OBJECT, Parcel());
    sink_ = std::move(other.sink_);
  }
  return *this;
}

DeferredReply::~DeferredReply() {
  if (sink_ != nullptr) sink_->send(STATUS_DEAD_OBJECT, Parcel());
}

Status DeferredReply::send(Status status, Parcel reply) {
  if (sink_ == nullptr) return STATUS_INVALID_OPERATION;
  // The sink is given up before it sends, so that a reply is sent once even if sending reaches back here.
  const std::unique_ptr<ReplySink> sink = std::move(sink_);
  sink->send(status, std::move(reply));
  return STATUS_OK;
}

DeferredReply TransactionContext::deferReply() {
  if (deferred_ || (flags_ & FLAG_ONE_WAY) != 0) return DeferredReply();
  std::unique_ptr<ReplySink> sink = makeReplySink();
  if (sink == nullptr) return DeferredReply();
  deferred_ = true;
  return DeferredReply(std::move(sink));
}

}  // namespace tessil
