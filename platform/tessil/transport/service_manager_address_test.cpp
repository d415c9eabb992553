/*
 * Checks which socket address wins for each mix of the two environment variables. Each case sets
 * them and restores them afterwards, so later cases and tests see the environment as it was.
 */
#include "tessil/transport/service_manager_address.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tessil {
namespace {

// Sets or unsets a variable for the life of the object and restores it afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied rather than kept as a pointer, because the setenv below may change
    // what that pointer sees.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AddressTest, TheVariableWinsOverThePerUserDefault) {
  const std::string uid = std::to_string(getuid());
  const struct {
    const char* name;
    const char* configured;
    const char* runtime;
    std::string expected;
  } cases[] = {
      {"variable set", "/x/y.sock", "/run/user/5", "/x/y.sock"},
      {"variable empty, runtime folder", "", "/run/user/5", "/run/user/5/tessil/servicemanager"},
      {"nothing set", nullptr, nullptr, "/tmp/tessil-" + uid + "/servicemanager"},
      {"relative runtime folder is ignored", nullptr, "run", "/tmp/tessil-" + uid + "/servicemanager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are restored when these objects go out of scope at the end of each iteration,
    // so every case starts from the original environment.
    ScopedVariable configured(kServiceManagerAddressVariable, c.configured);
    ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
    // The empty configured value in the second case falls through to the runtime-folder rule, like
    // an unset one.
    EXPECT_EQ(serviceManagerAddress(), c.expected);
  }
}

}  // namespace
}  // namespace tessil
