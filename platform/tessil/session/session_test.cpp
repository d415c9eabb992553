/*
 * Runs parseSessionArguments over a table of argument lists, each with the status, samples flag,
 * command and problem text it expects. Options are read only until "--" or the first word that
 * does not start with "-", so an option after the command belongs to the command, and a lone "-"
 * counts as a command word.
 */
#include "tessil/session/session.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

TEST(SessionArgumentsTest, OptionsThenTheCommand) {
  const struct {
    std::vector<std::string> arguments;
    Status status;
    bool samples;
    std::vector<std::string> command;
    const char* problem;
  } cases[] = {
      {{"s", "true"}, STATUS_OK, false, {"true"}, ""},
      {{"s", "--samples", "--", "sh", "-c", "x"}, STATUS_OK, true, {"sh", "-c", "x"}, ""},
      {{"s", "--", "--samples"}, STATUS_OK, false, {"--samples"}, ""},
      {{"s", "cmd", "--samples"}, STATUS_OK, false, {"cmd", "--samples"}, ""},
      {{"s", "-", "x"}, STATUS_OK, false, {"-", "x"}, ""},
      {{"s"}, STATUS_BAD_VALUE, false, {}, "no command given"},
      {{"s", "--samples", "--"}, STATUS_BAD_VALUE, true, {}, "no command given"},
      {{"s", "--verbose", "x"}, STATUS_BAD_VALUE, false, {}, "unknown option --verbose"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage = c.arguments;
    std::vector<char*> argv;
    // The words are copied into storage first, so each argv entry points at a writable buffer that
    // outlives the call, as main's argv does.
    for (std::string& word : storage) argv.push_back(word.data());
    SessionOptions options;
    std::string problem;
    EXPECT_EQ(parseSessionArguments(static_cast<int>(argv.size()), argv.data(), &options, &problem),
              c.status);
    // Checked even when parsing fails: a --samples read before a bare "--" stays set although no
    // command follows.
    EXPECT_EQ(options.samples, c.samples);
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(problem, c.problem);
  }
}

}  // namespace
}  // namespace tessil
