#include "cli/files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/console.h"
#include "cli/interrupt_removal.h"
#include "cli/messages.h"

namespace tavik {

namespace {

// Prints a message that names a file on standard error and ends the process
// with status 1; what was written to the output stays.
[[noreturn]] void refuse(const char* format, const std::string& name) {
  fail(format, name.c_str());
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Arms removal of the regular file open on fd. The name is resolved to the
// file itself (a symbolic link given as the output leads to the file that
// was truncated), and only when it still names the open file.
void arm_output(int fd, const std::string& path) {
  struct stat opened;
  if (fstat(fd, &opened) != 0) return;
  char resolved[PATH_MAX];
  const char* name = realpath(path.c_str(), resolved) != nullptr ? resolved : path.c_str();
  struct stat named;
  if (stat(name, &named) != 0 || !same_file(opened, named)) return;
  tavik::arm_removal(name);
}

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

InputFile open_input(const std::string& path) {
  InputFile in;
  in.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) refuse(kMsgNotFound, path);
  if (fstat(in.fd, &in.status) != 0) refuse(kMsgCannotRead, path);
  // A directory opens but cannot be read.
  if (S_ISDIR(in.status.st_mode)) refuse(kMsgCannotRead, path);
  in.regular = S_ISREG(in.status.st_mode);
  in.size = in.regular ? static_cast<uint64_t>(in.status.st_size) : 0;
  return in;
}

void close_input(InputFile* in) {
  if (in->fd >= 0) close(in->fd);
  in->fd = -1;
}

OutputFile open_output(const std::string& path, const InputFile& in) {
  OutputFile out;
  out.path = path;
  // Opening truncates: when the output is the input itself (the same name,
  // a link, another path to the same file), the input would be lost before
  // it is read.
  struct stat before;
  const bool existed = stat(path.c_str(), &before) == 0;
  if (existed && same_file(in.status, before)) refuse(kMsgSameFile, path);

  // A regular file (or a new one) is armed for removal before an interrupt
  // can see it half made: the signals wait until it is. Opening a FIFO or a
  // device may block, so those are opened with the signals open.
  const bool may_be_owned = !existed || S_ISREG(before.st_mode);
  const sigset_t signals = interrupt_signals();
  sigset_t old_mask;
  if (may_be_owned) pthread_sigmask(SIG_BLOCK, &signals, &old_mask);
  out.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int open_errno = errno;
  struct stat opened;
  if (out.fd >= 0 && fstat(out.fd, &opened) == 0) {
    struct stat stdout_status;
    out.same_as_stdout = fstat(STDOUT_FILENO, &stdout_status) == 0 && same_file(opened, stdout_status);
    out.owned = S_ISREG(opened.st_mode) && !out.same_as_stdout;
    if (out.owned) arm_output(out.fd, path);
  }
  if (may_be_owned) pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (out.fd < 0) {
    errno = open_errno;
    refuse(kMsgCannotOpen, path);
  }
  // A file this run creates from an input of unknown mode (a pipe) gets what
  // a plain create gives; a regular input's mode is set when it is complete.
  if (out.owned && !existed && !in.regular) fchmod(out.fd, 0666 & ~current_umask());
  return out;
}

void finish_output(OutputFile* out, const InputFile& in) {
  if (out->owned && in.regular) {
    // Failures here (an output owned by another user) leave the file as it
    // is; its bytes are complete.
    fchmod(out->fd, in.status.st_mode & 0777 & ~current_umask());
    const struct timespec times[2] = {{0, UTIME_OMIT}, in.status.st_mtim};
    futimens(out->fd, times);
  }
  const int fd = out->fd;
  out->fd = -1;
  if (close(fd) != 0) refuse(kMsgCannotWrite, out->path);
  if (out->owned) disarm_removal();
}

void install_interrupt_cleanup() { install_removal_on_interrupt(); }

}  // namespace tavik
