// The input and output files of a run, and what becomes of the output when
// the run is interrupted.
//
// Order of use in a run:
//   install_interrupt_cleanup();           // before the output exists
//   InputFile in = open_input(in_path);     // refuses before the output is touched
//   ... (decompressing: test the header) ...
//   OutputFile out = open_output(out_path, in);
//   ... write everything to out.fd ...
//   finish_output(&out, in);                // close, mode and time, no removal any more
//
// Every refusal prints its message (the name as typed) on standard error and
// ends the process with status 1. An error exit leaves what was written in
// the output; an interrupt (SIGINT, SIGTERM, SIGHUP) removes it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tavik {

struct InputFile {
  int fd = -1;
  bool regular = false;      // a regular file, whose size is known
  uint64_t size = 0;         // bytes of a regular file; 0 otherwise
  struct stat status = {};   // as opened: mode, modification time, device, inode
};

// Opens path for reading. A name that cannot be opened gets the not-found
// message; a directory gets the cannot-read message (what reading it would
// give). Either ends the process before any output is opened.
InputFile open_input(const std::string& path);

// Closes the input (no-op when it is not open).
void close_input(InputFile* in);

struct OutputFile {
  int fd = -1;
  // This run created or truncated a regular file under the name given (not
  // the file standard output writes to): it gets the input's mode and time
  // when complete, and it is removed when the run is interrupted.
  bool owned = false;
  // The output is the file standard output writes to (same device and inode,
  // a pipe included): the -v report must go to standard error instead.
  bool same_as_stdout = false;
  std::string path;  // as typed, for messages
};

// Refuses an output that is the input itself (the same-file message) before
// truncating anything; then opens path for writing with
// O_WRONLY | O_CREAT | O_TRUNC and mode 0600, or gives the cannot-open
// message. A regular file opened here is armed for removal on an interrupt
// from the moment it is created or truncated.
OutputFile open_output(const std::string& path, const InputFile& in);

// Called once everything has been written to out->fd. An owned output gets
// the input's permission bits (rwx of user, group and others) limited by the
// umask, and the input's modification time, set on the open descriptor so
// that a name changed meanwhile is never followed; then the output is closed
// (a failure: the cannot-write message, status 1) and no longer removed on
// an interrupt. Other outputs (devices, FIFOs, standard output's file) are
// only closed.
void finish_output(OutputFile* out, const InputFile& in);

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (a signal ignored when
// the process started stays ignored). The handler removes the armed output,
// restores the default action and raises the signal again, so the process
// ends with that signal's status. It only calls unlink, sigaction and raise,
// so it is safe whichever thread receives the signal. Call it once, before
// open_output and before any worker thread starts.
void install_interrupt_cleanup();

}  // namespace tavik
