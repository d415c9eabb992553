/*
 * Builds folders with chosen modes inside a fresh temporary folder and checks them against the
 * private and chosen rules, including the text each refusal gives. It then shows that only a
 * serving program examines the manager's folder, while a client relies on the peer check alone.
 */
#include "tessil/transport/trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessil/transport/listener.h"
#include "tessil/transport/temporary_folder.h"

namespace tessil {
namespace {

TEST(FolderTrustTest, PrivateAndChosenFolders) {
  std::unique_ptr<TemporaryFolder> temporary;
  ASSERT_EQ(TemporaryFolder::create("tessil-trust-test", &temporary), STATUS_OK);
  const std::string base = temporary->path();
  // chmod follows mkdir because the umask narrows mkdir's mode, which would spoil modes such as
  // 0777 or 0775; failures are only expected, so the remaining cases still run.
  const auto folder = [&](const std::string& name, mode_t mode) {
    const std::string path = base + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  };
  const std::string open = folder("open", 0777), sticky = folder("sticky", 01777);
  // The link points at a folder that passes the private rule by itself, so only the link makes the
  // checks fail.
  ASSERT_EQ(::symlink(folder("private", 0700).c_str(), (base + "/link").c_str()), 0);
  UniqueFd file(::open((base + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  const struct {
    std::string folder;
    FolderUse use;
    Status expected;
    std::string problem;
  } cases[] = {
      {base + "/private", FolderUse::kPrivate, STATUS_OK, ""},
      {folder("listed", 0750), FolderUse::kPrivate, STATUS_UNSAFE_FOLDER,
       "is open to other users (mode 0750)"},
      {base + "/link", FolderUse::kPrivate, STATUS_UNSAFE_FOLDER, "is a symbolic link"},
      {base + "/link", FolderUse::kChosen, STATUS_UNSAFE_FOLDER, "is a symbolic link"},
      {folder("open/inside", 0700), FolderUse::kPrivate, STATUS_UNSAFE_FOLDER,
       "the folder " + open + " may be written by other users (mode 0777)"},
      {folder("sticky/inside", 0700), FolderUse::kPrivate, STATUS_OK, ""},
      {folder("readable", 0755), FolderUse::kChosen, STATUS_OK, ""},
      {folder("group", 0775), FolderUse::kChosen, STATUS_UNSAFE_FOLDER,
       "may be written by other users (mode 0775)"},
      {sticky, FolderUse::kChosen, STATUS_OK, ""},
      {base + "/file", FolderUse::kChosen, STATUS_UNSAFE_FOLDER, "is not a folder"},
      {base + "/missing", FolderUse::kChosen, STATUS_NAME_NOT_FOUND, ""},
  };
  // The case for open/inside passes its own check at 0700 and fails on its parent, which is
  // world-writable and not sticky, so the problem names the parent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string problem;
    EXPECT_EQ(checkFolder(c.folder, c.use, &problem), c.expected);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // An empty expected problem matches any text in the find above, so this check is what proves
    // that no problem was written when none is expected.
    EXPECT_EQ(problem.empty(), c.problem.empty()) << problem;
  }

  // The folder of the default address is held to the private rule, any other to the chosen one.
  const std::string runtime = folder("runtime", 0700);
  // Mode 0755 has no write bits for others, so it satisfies the chosen rule, but 0755 & 077 is
  // 055, which fails the private rule.
  folder("runtime/tessil", 0755);
  const char* previous = getenv("XDG_RUNTIME_DIR");
  const std::string kept = previous != nullptr ? previous : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // With XDG_RUNTIME_DIR absolute, this path equals the default address, so its folder is held to
  // the private rule and refused.
  EXPECT_EQ(checkServiceManagerFolder(runtime + "/tessil/servicemanager"), STATUS_UNSAFE_FOLDER);
  // Any other name in the same folder is held only to the chosen rule, which mode 0755 passes.
  EXPECT_EQ(checkServiceManagerFolder(runtime + "/tessil/elsewhere"), STATUS_OK);
  if (previous != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// A client relies on the check of the listener alone, here this user's own in a folder open to all: only a
// program that serves there refuses it. (TrustTest.* shows another user's listener refused by both.)
TEST(FolderTrustTest, OnlyAProgramThatServesExaminesTheFolder) {
  std::unique_ptr<TemporaryFolder> temporary;
  ASSERT_EQ(TemporaryFolder::create("tessil-trust-test", &temporary), STATUS_OK);
  const std::string open = temporary->path() + "/open", address = open + "/servicemanager";
  std::unique_ptr<UnixListener> listener;
  // The listener is opened in the private temporary folder and its socket then renamed, so it ends
  // up in a folder open to all while still answering as this user.
  ASSERT_EQ(UnixListener::open(temporary->path() + "/servicemanager", &listener), STATUS_OK);
  // OR-ing the two results lets one assertion cover both calls, each of which returns 0 on
  // success.
  ASSERT_EQ(::mkdir(open.c_str(), 0700) | ::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::rename(listener->path().c_str(), address.c_str()), 0);
  UniqueFd socket;
  // This is not the default address, so the folder gets the chosen rule; mode 0777 without the
  // sticky bit is refused before any connect.
  EXPECT_EQ(connectToServiceManagerSocket(address, Deadline::afterMilliseconds(5000), &socket),
            STATUS_UNSAFE_FOLDER);
  EXPECT_FALSE(socket.valid());
  // The client path skips the folder, and the peer is this process's own user, so it connects.
  EXPECT_EQ(connectClientToServiceManager(address, Deadline::afterMilliseconds(5000), &socket), STATUS_OK);
  EXPECT_TRUE(socket.valid());
}

}  // namespace
}  // namespace tessil
