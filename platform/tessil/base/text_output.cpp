#include "tessil/base/text_output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "tessil/base/system_call.h"

namespace tessil {

TextOutput& operator<<(TextOutput& stream, const char* text) {
  stream.putText(text, std::strlen(text));
  return stream;
}

TextOutput& operator<<(TextOutput& stream, std::string_view text) {
  stream.putText(text.data(), text.size());
  return stream;
}

TextOutput& operator<<(TextOutput& stream, unsigned int number) {
  char digits[16];
  size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  stream.putText(digits + start, sizeof digits - start);
  return stream;
}

TextOutput& operator<<(TextOutput& stream, int number) {
  if (number < 0) {
    stream.putText("-", 1);
    // Negating in unsigned arithmetic keeps INT_MIN well defined.
    return stream << (0u - static_cast<unsigned int>(number));
  }
  return stream << static_cast<unsigned int>(number);
}

TextOutput& endLine(TextOutput& stream) {
  stream.putText("\n", 1);
  return stream;
}

namespace {

// The standard streams share one lock and one notion of which stream wrote last. Text is buffered per stream;
// before one stream takes text while the other holds some, the other is flushed first. So the bytes reach the
// descriptors in the order they were written, even when both descriptors are one pipe, and a run of lines on
// one stream costs one write.
class StandardStreams;

class DescriptorTextOutput : public TextOutput {
 public:
  static constexpr size_t kCapacity = 16 * 1024;

  DescriptorTextOutput(StandardStreams& owner, int descriptor, bool drainEachLine, char* buffer)
      : owner_(owner), descriptor_(descriptor), drainEachLine_(drainEachLine), buffer_(buffer) {}
  void putText(const char* text, size_t length) override;
  void flush() override;

  // Called with the shared lock held.
  void append(const char* text, size_t length);
  void drain();
  bool holdsText() const { return used_ != 0; }

 private:
  StandardStreams& owner_;
  int descriptor_;
  bool drainEachLine_;
  size_t used_ = 0;
  // kCapacity bytes, owned by the StandardStreams.
  char* buffer_;
};

class StandardStreams {
 public:
  // Error lines go out as soon as they are complete, so that a message survives a crash that follows it.
  StandardStreams()
      : output_(*this, STDOUT_FILENO, false, outputText_), error_(*this, STDERR_FILENO, true, errorText_) {}

  // The bookkeeping first and the buffers after it, the output's first: a short-lived program touches one
  // page of them for all its output, where a buffer between the two streams cost it a page fault more.
  DescriptorTextOutput output_;
  DescriptorTextOutput error_;
  std::mutex lock_;
  char outputText_[DescriptorTextOutput::kCapacity];
  char errorText_[DescriptorTextOutput::kCapacity];

  DescriptorTextOutput& other(const DescriptorTextOutput& stream) {
    return &stream == &output_ ? error_ : output_;
  }
  void flushAll() {
    std::lock_guard guard(lock_);
    output_.drain();
    error_.drain();
  }
};

void writeAll(int descriptor, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = retryOnInterrupt([&] { return ::write(descriptor, bytes, length); });
    if (written > 0) {
      bytes += written;
      length -= static_cast<size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor set non-blocking by someone else: wait until it takes more instead of dropping text.
      pollfd waiter{descriptor, POLLOUT, 0};
      if (retryOnInterrupt([&] { return ::poll(&waiter, 1, -1); }) < 0) return;
    } else {
      return;  // The reader is gone or the file is broken; nothing more can reach it.
    }
  }
}

void DescriptorTextOutput::append(const char* text, size_t length) {
  DescriptorTextOutput& sibling = owner_.other(*this);
  if (sibling.holdsText()) sibling.drain();
  if (used_ + length > kCapacity) {
    drain();
    if (length >= kCapacity) {
      writeAll(descriptor_, text, length);
      return;
    }
  }
  std::memcpy(buffer_ + used_, text, length);
  used_ += length;
  if (drainEachLine_ && length > 0 && text[length - 1] == '\n') drain();
}

void DescriptorTextOutput::drain() {
  if (used_ == 0) return;
  writeAll(descriptor_, buffer_, used_);
  used_ = 0;
}

void DescriptorTextOutput::putText(const char* text, size_t length) {
  std::lock_guard guard(owner_.lock_);
  append(text, length);
}

void DescriptorTextOutput::flush() {
  std::lock_guard guard(owner_.lock_);
  drain();
}

// The streams are never destroyed, so that text written from other static destructors or atexit handlers
// still has somewhere to go; a handler registered at first use flushes them at exit.
StandardStreams& standardStreams() {
  alignas(StandardStreams) static unsigned char storage[sizeof(StandardStreams)];
  static StandardStreams* streams = [] {
    StandardStreams* created = new (storage) StandardStreams();
    std::atexit(flushStandardStreams);
    return created;
  }();
  return *streams;
}

}  // namespace

TextOutput& tout = standardStreams().output_;
TextOutput& terr = standardStreams().error_;

void flushStandardStreams() { standardStreams().flushAll(); }

}  // namespace tessil
