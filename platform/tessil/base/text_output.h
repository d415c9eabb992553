#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessil {

/// An abstract text stream.
class TextOutput {
 public:
  virtual ~TextOutput() = default;
  /// Writes exactly `length` characters.
  virtual void putText(const char* text, size_t length) = 0;
  /// Hands buffered text on to where it goes; a no-op for streams that do not buffer.
  virtual void flush() {}
};

TextOutput& operator<<(TextOutput& stream, const char* text);
TextOutput& operator<<(TextOutput& stream, std::string_view text);
TextOutput& operator<<(TextOutput& stream, unsigned int number);
TextOutput& operator<<(TextOutput& stream, int number);

/// A stream manipulator such as endLine.
using TextManipulator = TextOutput& (*)(TextOutput&);
inline TextOutput& operator<<(TextOutput& stream, TextManipulator manipulator) { return manipulator(stream); }

/// Ends a line: writes "\n".
TextOutput& endLine(TextOutput& stream);

/// The process's stream on standard output.
extern TextOutput& tout;
/// The process's stream on standard error.
extern TextOutput& terr;

/// Hands everything that tout and terr hold to their file descriptors. Runs by itself at normal exit.
void flushStandardStreams();

/// A stream that collects text in memory.
class StringTextOutput : public TextOutput {
 public:
  void putText(const char* text, size_t length) override { text_.append(text, length); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace tessil
