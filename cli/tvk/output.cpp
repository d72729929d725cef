#include "cli/tvk/output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cli/interrupt_removal.h"

namespace tvk {

namespace {

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Renames without replacing an existing file; where the file system has no
// such rename, a hard link does the same, and where it has no hard links
// either (FAT), a look before the rename.
int rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (link(from, to) == 0) {
    unlink(from);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP) return errno;
  struct stat existing;
  if (lstat(to, &existing) == 0) return EEXIST;
  return rename(from, to) == 0 ? 0 : errno;
}

}  // namespace

bool TempOutput::create(const std::string& path) {
  discard();
  path_ = path;
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name near the file system's limit would not take the affixes.
  const std::string stem = base.size() <= 200 ? "." + base : std::string(".tvk");
  std::string name = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                     stem + ".XXXXXX";
  if (name.size() > PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  // The file is armed before an interrupt can see it: the signals wait.
  const sigset_t signals = tavik::interrupt_signals();
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &signals, &old_mask);
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  const int saved = errno;
  if (fd_ >= 0) {
    tavik::arm_removal(name.c_str());  // name fits: checked above
    temp_ = name;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return fd_ >= 0;
}

int TempOutput::commit(const struct stat* from, bool replace, bool durable) {
  int err = 0;
  if (durable && fsync(fd_) != 0) err = errno;
  if (err == 0 && from != nullptr) {
    // The owner first: changing it may clear the set-id bits of the mode.
    // Either fails harmlessly where not permitted.
    if (fchown(fd_, from->st_uid, from->st_gid) != 0) {
      if (fchown(fd_, static_cast<uid_t>(-1), from->st_gid) != 0) {
      }
    }
    // The permission bits only: set-user-ID and set-group-ID are dropped (as
    // bzip2, xz and zstd drop them), so no output widens what its input let
    // a program do, and the sticky bit means nothing on a file.
    if (fchmod(fd_, from->st_mode & 0777) != 0) err = errno;
    const struct timespec times[2] = {{0, UTIME_NOW}, from->st_mtim};
    if (err == 0 && futimens(fd_, times) != 0) err = errno;
  } else if (err == 0) {
    if (fchmod(fd_, 0666 & ~current_umask()) != 0) err = errno;
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    if (replace) {
      if (rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
    } else {
      err = rename_no_replace(temp_.c_str(), path_.c_str());
    }
  }
  if (err != 0) {
    discard();
    return err;
  }
  tavik::disarm_removal();
  temp_.clear();
  if (!durable) return 0;
  // The new name reaches the disk too, before the caller may remove the
  // input: a folder that cannot be synced fails the commit, so that the
  // input stays.
  const int dir = open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  err = fsync(dir) != 0 && errno != EINVAL ? errno : 0;
  close(dir);
  return err;
}

void TempOutput::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    tavik::disarm_removal();
    temp_.clear();
  }
}

void install_interrupt_cleanup() { tavik::install_removal_on_interrupt(); }

}  // namespace tvk
