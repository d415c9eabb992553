/*
 * Table-driven cases for readReadyFdOption: an absent option, a present one, a missing number, a
 * malformed number and an out-of-range number, including both ends of the accepted range, 3 and
 * 1000000.
 */
#include "tessil/service/ready_fd_option.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessil {
namespace {

TEST(ReadyFdOptionTest, ReadsTheReadyFdOption) {
  const struct {
    std::vector<std::string> arguments;
    Status status;
    int readyFd;
    int next;
  } cases[] = {
      {{"p"}, STATUS_OK, -1, 1},
      {{"p", "x"}, STATUS_OK, -1, 1},
      {{"p", "--ready-fd", "3"}, STATUS_OK, 3, 3},
      {{"p", "--ready-fd", "17", "rest"}, STATUS_OK, 17, 3},
      {{"p", "--ready-fd"}, STATUS_BAD_VALUE, -1, 1},
      {{"p", "--ready-fd", "2"}, STATUS_BAD_VALUE, -1, 1},
      {{"p", "--ready-fd", "3x"}, STATUS_BAD_VALUE, -1, 1},
      {{"p", "--ready-fd", ""}, STATUS_BAD_VALUE, -1, 1},
      {{"p", "--ready-fd", "1000000"}, STATUS_OK, 1000000, 3},
      {{"p", "--ready-fd", "1000001"}, STATUS_BAD_VALUE, -1, 1},
  };
  for (const auto& c : cases) {
    // argv needs mutable char*, so the words are copied into storage that outlives the call, and
    // pointers to their buffers are taken.
    std::vector<std::string> storage = c.arguments;
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    // Starting from 0 shows that the function itself writes -1 and 1 when the option is absent.
    // The outputs are compared only on success, since a failure promises nothing about them.
    int readyFd = 0, next = 0;
    EXPECT_EQ(readReadyFdOption(static_cast<int>(argv.size()), argv.data(), &readyFd, &next), c.status);
    if (c.status == STATUS_OK) {
      EXPECT_EQ(readyFd, c.readyFd);
      EXPECT_EQ(next, c.next);
    }
  }
}

}  // namespace
}  // namespace tessil
