/*
 * Tests the operator<< insertions on an in-memory stream and the behavior of tout and terr: write
 * order across both streams on one pipe, batching of standard output, prompt delivery of complete
 * error lines, and flushing at exit. CapturedStandardStreams points both descriptors at one pipe
 * and restores them on destruction, flushing first so no buffered text reaches the restored
 * descriptors.
 */
#include "tessil/base/text_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace tessil {
namespace {

TEST(TextOutputTest, Insertions) {
  StringTextOutput stream;
  stream << "n=" << 0u << " " << 4294967295u << " " << -17 << " " << INT_MIN << std::string_view("!")
         << endLine;
  EXPECT_EQ(stream.text(), "n=0 4294967295 -17 -2147483648!\n");
}

// Points standard output and standard error at one pipe for the life of the object.
class CapturedStandardStreams {
 public:
  CapturedStandardStreams() {
    EXPECT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    // A non-blocking read end lets drain return what has arrived instead of waiting for more.
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    // A larger pipe keeps writes from blocking while nothing reads it during a test; the result is
    // not checked.
    fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    dup2(pipe_[1], STDOUT_FILENO);
    dup2(pipe_[1], STDERR_FILENO);
  }
  ~CapturedStandardStreams() {
    flushStandardStreams();
    dup2(savedOut_, STDOUT_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    for (int fd : {savedOut_, savedErr_, pipe_[0], pipe_[1]}) close(fd);
  }
  // What has reached the pipe so far.
  std::string drain() {
    std::string text;
    char buffer[65536];
    ssize_t got;
    while ((got = read(pipe_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
  }
  int readEnd() const { return pipe_[0]; }

 private:
  int pipe_[2];
  int savedOut_;
  int savedErr_;
};

TEST(StandardStreamsTest, KeepTheOrderOfWritesOnOnePipe) {
  CapturedStandardStreams captured;
  tout << "out 1" << endLine;
  tout << "out 2" << endLine;
  terr << "err 1" << endLine;
  tout << "out 3" << endLine;
  terr << "err 2" << endLine;
  terr << "err 3" << endLine;
  tout << "out 4" << endLine;
  flushStandardStreams();
  // terr drains tout before taking text and drains each complete line, so the pipe sees the writes
  // in program order.
  EXPECT_EQ(captured.drain(), "out 1\nout 2\nerr 1\nout 3\nerr 2\nerr 3\nout 4\n");
}

TEST(StandardStreamsTest, LinesOnStandardOutputAreBatched) {
  CapturedStandardStreams captured;
  for (int i = 0; i < 100; ++i) tout << "line " << i << endLine;
  // A hundred short lines fit the buffer: none of them has cost a write yet.
  EXPECT_EQ(captured.drain(), "");
  flushStandardStreams();
  const std::string text = captured.drain();
  EXPECT_EQ(text.rfind("line 0\n", 0), 0u);
  EXPECT_EQ(text.size(), 10u * 7 + 90u * 8);  // "line N\n" for one and for two digits
}

TEST(StandardStreamsTest, ErrorLinesGoOutWhenComplete) {
  CapturedStandardStreams captured;
  terr << "partial";
  EXPECT_EQ(captured.drain(), "");
  terr << " message" << endLine;
  EXPECT_EQ(captured.drain(), "partial message\n");
}

TEST(StandardStreamsTest, NothingIsLostAtExit) {
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(channel[1], STDOUT_FILENO);
    dup2(channel[1], STDERR_FILENO);
    close(channel[0]);
    close(channel[1]);
    // Ten thousand lines overflow the output buffer, so most go out through ordinary drains; terr
    // drains tout before "last", and the unfinished tail can reach the pipe only through the flush
    // registered with atexit.
    for (int i = 0; i < 10000; ++i) tout << "line " << i << endLine;
    terr << "last" << endLine;
    tout << "tail without a line end";
    // exit, not _exit, so the atexit flush runs.
    exit(3);
  }
  // Closing the parent's write end lets read see end of file once the child's copies are gone.
  close(channel[1]);
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "last\ntail without a line end";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace tessil
