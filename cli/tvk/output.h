// A named output file that appears under its name only when complete.
//
// The bytes go to a temporary file in the output's folder (".NAME.XXXXXX");
// commit() gives it the input's owner, mode and modification time and
// renames it into place, so that no error, interrupt or SIGKILL leaves a
// partial file under the real name. A durable commit (--sync, and before an
// input is removed) also syncs the file before the rename and its folder
// after it, so that a power loss cannot lose both the input and the
// output; as the peers, no output is synced otherwise. An
// interrupt (SIGINT, SIGTERM, SIGHUP) removes the temporary file and ends
// the process by that signal; an error removes it through discard().
#pragma once

#include <sys/stat.h>

#include <string>

namespace tvk {

class TempOutput {
 public:
  TempOutput() = default;
  ~TempOutput() { discard(); }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  // Creates the temporary file for path. False with errno set on failure.
  bool create(const std::string& path);
  int fd() const { return fd_; }

  // Completes the output: fsync when durable, then (from: the input's status, or null
  // for an input of no file, whose output gets 0666 less the umask) the
  // owner where permitted, the mode and the modification time, then the
  // rename. replace: an existing file under the name is replaced (-f);
  // otherwise the rename fails with EEXIST and the name keeps its file.
  // durable: the folder is synced after the rename too. Returns 0, or the
  // errno of the step that failed (before the rename, the temporary file is
  // then removed; a folder that could not be synced leaves the output in
  // place).
  int commit(const struct stat* from, bool replace, bool durable);

  // Removes the temporary file, if there is one. Safe to call twice.
  void discard();

 private:
  int fd_ = -1;
  std::string temp_;
  std::string path_;
};

// Installs the interrupt handlers (a signal ignored when the process
// started stays ignored). Call once, before any worker thread starts.
void install_interrupt_cleanup();

}  // namespace tvk
