#pragma once

#include <sys/types.h>

#include <string>

#include "tessil/base/status.h"
#include "tessil/base/unique_fd.h"
#include "tessil/transport/deadline.h"

namespace tessil {

/// What the platform asks of a folder it keeps a socket or a private folder in.
enum class FolderUse {
  /// A folder the user chose (TESSIL_SERVICE_MANAGER, TMPDIR): a real folder, not a symbolic link, of this
  /// user or the superuser, that other users may not write to unless it is sticky.
  kChosen,
  /// The platform's own folder for this user: a real folder of this user that no one else may enter, list or
  /// write, inside a folder that other users cannot change (theirs, or writable by them and not sticky).
  kPrivate,
};

/// STATUS_OK when `folder` is fit for `use`; STATUS_NAME_NOT_FOUND when it does not exist;
/// STATUS_UNSAFE_FOLDER when it is not fit, `problem` (when not null) then naming the folder and saying what
/// is wrong with it.
[[nodiscard]] Status checkFolder(const std::string& folder, FolderUse use, std::string* problem = nullptr);

/// checkFolder for the folder of the manager's socket at `path`: kPrivate for the per-user default address
/// (defaultServiceManagerAddress()), kChosen for any other.
[[nodiscard]] Status checkServiceManagerFolder(const std::string& path, std::string* problem = nullptr);

/// This process's effective user, read from the kernel once and then kept: a process that changes its user
/// afterwards must not rely on the checks below.
uid_t effectiveUserId();

/// STATUS_OK when the peer of the connected socket is this process's user or the superuser, as the kernel
/// recorded it for the connection (SO_PEERCRED); STATUS_UNTRUSTED_PEER otherwise.
[[nodiscard]] Status checkPeerIsTrusted(int fd);

/// Connects to the service manager's socket at `path` as a program that serves there must: checks the
/// socket's folder (checkServiceManagerFolder), connects, and checks who answers (checkPeerIsTrusted), before
/// anything is sent. STATUS_UNSAFE_FOLDER or STATUS_UNTRUSTED_PEER, and then no socket;
/// STATUS_NO_SERVICE_MANAGER when the folder or the socket is missing; otherwise what connectUnixSocket
/// returns.
[[nodiscard]] Status connectToServiceManagerSocket(const std::string& path, Deadline deadline,
                                                   UniqueFd* socket);

/// Connects to the service manager's socket at `path` as a client that only asks: connects and checks who
/// answers (checkPeerIsTrusted) before anything is sent, without examining the folder. STATUS_UNTRUSTED_PEER,
/// and then no socket; STATUS_NO_SERVICE_MANAGER when the socket is missing; otherwise what
/// connectUnixSocket returns.
[[nodiscard]] Status connectClientToServiceManager(const std::string& path, Deadline deadline,
                                                   UniqueFd* socket);

}  // namespace tessil
