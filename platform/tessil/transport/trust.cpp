#include "tessil/transport/trust.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tessil/base/system_call.h"
#include "tessil/transport/path.h"
#include "tessil/transport/service_manager_address.h"
#include "tessil/transport/socket.h"

namespace tessil {

namespace {

Status unsafe(std::string* problem, const std::string& text) {
  if (problem != nullptr) *problem = text;
  return STATUS_UNSAFE_FOLDER;
}

std::string modeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "(mode %04o)", static_cast<unsigned>(mode & 07777));
  return text;
}

Status examine(const std::string& folder, bool followLinks, struct stat* info) {
  if ((followLinks ? ::stat(folder.c_str(), info) : ::lstat(folder.c_str(), info)) == 0) return STATUS_OK;
  if (errno == ENOENT || errno == ENOTDIR) return STATUS_NAME_NOT_FOUND;
  return statusFromErrno(errno);
}

// A folder of another user, or one that others may write to and that is not sticky, lets them remove, rename
// or replace what it holds.
Status checkOthersCannotChange(const std::string& folder, const struct stat& info, std::string* problem) {
  if (info.st_uid != effectiveUserId() && info.st_uid != 0) {
    return unsafe(problem, "the folder " + folder + " belongs to user " + std::to_string(info.st_uid));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return unsafe(problem,
                  "the folder " + folder + " may be written by other users " + modeText(info.st_mode));
  }
  return STATUS_OK;
}

}  // namespace

Status checkFolder(const std::string& folder, FolderUse use, std::string* problem) {
  struct stat info;
  Status status = examine(folder, /*followLinks=*/false, &info);
  if (status != STATUS_OK) return status;
  // A link could be pointed elsewhere at any time, whatever it points to now.
  if (S_ISLNK(info.st_mode)) return unsafe(problem, "the folder " + folder + " is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return unsafe(problem, folder + " is not a folder");
  if (use == FolderUse::kChosen) return checkOthersCannotChange(folder, info, problem);
  if (info.st_uid != effectiveUserId()) {
    return unsafe(problem, "the folder " + folder + " belongs to user " + std::to_string(info.st_uid));
  }
  if ((info.st_mode & 077) != 0) {
    return unsafe(problem, "the folder " + folder + " is open to other users " + modeText(info.st_mode));
  }
  // The parent comes from the environment or is /tmp: links on the way are the user's choice.
  const std::string parent = folderOf(folder);
  status = examine(parent, /*followLinks=*/true, &info);
  if (status != STATUS_OK) return status;
  return checkOthersCannotChange(parent, info, problem);
}

Status checkServiceManagerFolder(const std::string& path, std::string* problem) {
  // The default address is found by every program of the user without configuration, so its folder must be
  // one that no one else can have made first; a chosen address is the user's responsibility.
  const FolderUse use = path == defaultServiceManagerAddress() ? FolderUse::kPrivate : FolderUse::kChosen;
  return checkFolder(folderOf(path), use, problem);
}

uid_t effectiveUserId() {
  // A short-lived client would otherwise ask the kernel at every check.
  static const uid_t user = ::geteuid();
  return user;
}

Status checkPeerIsTrusted(int fd) {
  uid_t uid;
  pid_t pid;
  const Status status = peerCredentials(fd, &uid, &pid);
  if (status != STATUS_OK) return status;
  return uid == effectiveUserId() || uid == 0 ? STATUS_OK : STATUS_UNTRUSTED_PEER;
}

Status connectToServiceManagerSocket(const std::string& path, Deadline deadline, UniqueFd* socket) {
  // A program that serves keeps its connection and what it registers there: a folder that another user made
  // or can change is refused outright, and named, even before anyone listens in it.
  const Status status = checkServiceManagerFolder(path);
  if (status == STATUS_NAME_NOT_FOUND) return STATUS_NO_SERVICE_MANAGER;
  if (status != STATUS_OK) return status;
  return connectClientToServiceManager(path, deadline, socket);
}

Status connectClientToServiceManager(const std::string& path, Deadline deadline, UniqueFd* socket) {
  UniqueFd connected;
  Status status = connectUnixSocket(path, deadline, &connected);
  // Whoever made the folder or can change it, and whatever is in it now, only the kernel's record of who
  // listens tells whom the bytes would reach: a listener of another user learns that someone connected and
  // nothing more. That is all the folder's check would add for a client, at a stat of every call.
  if (status == STATUS_OK) status = checkPeerIsTrusted(connected.get());
  if (status != STATUS_OK) return status;
  *socket = std::move(connected);
  return STATUS_OK;
}

}  // namespace tessil
