// tvk: the everyday command over libtavik, with the conventions of gzip,
// bzip2, xz and zstd (zstd's where they differ). FILE becomes FILE.tvk and
// back; no FILE, or -, is a filter from standard input to standard output.
// Every file is handled on its own: a failure is reported, the others go
// on, and the exit status says whether any failed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tvk/list.h"
#include "cli/tvk/messages.h"
#include "cli/tvk/options.h"
#include "cli/tvk/output.h"
#include "cli/tvk/stream.h"
#include "include/tavik.h"

namespace tvk {
namespace {

// The name ends in suffix, after something that is not a folder's name.
bool ends_with_suffix(const std::string& name, const std::string& suffix) {
  const std::size_t n = suffix.size();
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0 && name[name.size() - n - 1] != '/';
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The bzip2-style summary of -v.
void summary(const std::string& name, Mode mode, uint64_t in, uint64_t out) {
  if (mode == Mode::kTest) {
    say_note("  %s: ok", name.c_str());
  } else if (mode == Mode::kDecompress) {
    say_note("  %s: %llu in, %llu out, done", name.c_str(), static_cast<unsigned long long>(in),
             static_cast<unsigned long long>(out));
  } else if (in == 0) {
    say_note("  %s: no data compressed, %llu out", name.c_str(), static_cast<unsigned long long>(out));
  } else {
    const double ratio = static_cast<double>(in) / static_cast<double>(out);
    const double bits = 8.0 * static_cast<double>(out) / static_cast<double>(in);
    const double saved = 100.0 * (1.0 - static_cast<double>(out) / static_cast<double>(in));
    say_note("  %s: %6.3f:1, %6.3f bits/byte, %5.2f%% saved, %llu in, %llu out.", name.c_str(), ratio,
             bits, saved, static_cast<unsigned long long>(in), static_cast<unsigned long long>(out));
  }
}

// What became of one operand: its status is the run's status when it is
// the worst of the run (as gzip, bzip2 and xz: 2 for a warning only).
enum class Outcome { kDone = 0, kFailed = 1, kWarned = 2 };

Outcome worse(Outcome a, Outcome b) {
  if (a == Outcome::kFailed || b == Outcome::kFailed) return Outcome::kFailed;
  return a == Outcome::kWarned || b == Outcome::kWarned ? Outcome::kWarned : Outcome::kDone;
}

class Input {
 public:
  ~Input() {
    if (fd >= 0 && fd != STDIN_FILENO) close(fd);
  }
  int fd = -1;
  struct stat status = {};
  // Named by a descriptor of the process (/dev/stdin, /dev/fd/N, a process
  // substitution): its bytes are read, but it is no file of its own to name
  // an output after, take a mode from or remove.
  bool descriptor = false;
};

// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N, and
// links to /proc/self/fd/N (as /dev/stdin and /dev/fd are on Linux).
bool names_a_descriptor(const std::string& name, const struct stat& link_status) {
  auto starts = [](const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; };
  if (name == "/dev/stdin" || name == "/dev/stdout" || name == "/dev/stderr" || starts(name, "/dev/fd/") ||
      starts(name, "/proc/self/fd/")) {
    return true;
  }
  if (!S_ISLNK(link_status.st_mode)) return false;
  char target[64];
  const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return starts(target, "/proc/self/fd/") || starts(target, "/dev/fd/");
}

// A regular input that grew or shrank while it was read: its size when
// opened, or now, is not what was read (gzip's "file size changed").
bool size_changed(const Input& in, uint64_t read) {
  struct stat now;
  const bool known = fstat(in.fd, &now) == 0;
  return static_cast<uint64_t>(in.status.st_size) != read || (known && static_cast<uint64_t>(now.st_size) != read);
}

// The number of the descriptor an output name names (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N); -1 for any other name.
int descriptor_number(const std::string& name) {
  if (name == "/dev/stdin") return STDIN_FILENO;
  if (name == "/dev/stdout") return STDOUT_FILENO;
  if (name == "/dev/stderr") return STDERR_FILENO;
  std::string digits;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (name.rfind(prefix, 0) == 0) digits = name.substr(std::strlen(prefix));
  }
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(digits);
}

// Opens an operand for reading (kDone), or says why it is skipped: a file
// skipped by a rule is a warning, one that cannot be read an error.
Outcome open_input(const std::string& operand, const Settings& s, Input* in) {
  if (operand == "-") {
    if (isatty(STDIN_FILENO) == 1 && !s.force) {
      say_error("(stdin): standard input is a terminal -- not read (-f reads it)");
      return Outcome::kFailed;
    }
    in->fd = STDIN_FILENO;
    if (fstat(in->fd, &in->status) != 0) in->status = {};
    return Outcome::kDone;
  }
  const char* name = operand.c_str();
  struct stat link_status;
  if (lstat(name, &link_status) != 0) {
    say_error("%s: %s", name, std::strerror(errno));
    return Outcome::kFailed;
  }
  in->descriptor = names_a_descriptor(operand, link_status);
  struct stat status;
  const bool reached = stat(name, &status) == 0;
  // The symbolic-link rule is for links to regular files (and folders): a
  // link to a pipe, a device or a terminal is read as what it leads to.
  if (S_ISLNK(link_status.st_mode) && !in->descriptor && !s.force &&
      (!reached || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
    say_warning("%s: is a symbolic link -- skipped (-f follows it)", name);
    return Outcome::kWarned;
  }
  if (!reached) {
    say_error("%s: %s", name, std::strerror(errno));
    return Outcome::kFailed;
  }
  if (S_ISDIR(status.st_mode)) {
    say_warning("%s: is a directory -- skipped", name);
    return Outcome::kWarned;
  }
  // A pipe, a device or a descriptor is read where its output is not named
  // after it: with -c, -o or -t (as gzip and xz), otherwise only when forced.
  const bool named_output = s.mode != Mode::kTest && !s.to_stdout && !s.output_given;
  if ((!S_ISREG(status.st_mode) || in->descriptor) && named_output && !s.force) {
    say_warning("%s: is not a regular file -- skipped (-c or -f reads it)", name);
    return Outcome::kWarned;
  }
  in->fd = open(name, O_RDONLY | O_CLOEXEC);
  if (in->fd < 0 || fstat(in->fd, &in->status) != 0) {
    say_error("%s: %s", name, std::strerror(errno));
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

// The name of a file's output; empty: standard output. False when the
// name cannot be made (a decompression operand without the suffix).
bool output_name(const std::string& operand, const Settings& s, std::string* out) {
  out->clear();
  if (s.output_given) {
    if (s.output != "-") *out = s.output;
    return true;
  }
  if (s.to_stdout || operand == "-") return true;
  if (s.mode == Mode::kCompress) {
    *out = operand + s.suffix;
    return true;
  }
  if (!ends_with_suffix(operand, s.suffix)) {
    say_error("%s: unknown suffix (%s expected) -- skipped (-c or -o NAME gives an output)",
              operand.c_str(), s.suffix.c_str());
    return false;
  }
  *out = operand.substr(0, operand.size() - s.suffix.size());
  return true;
}

// The hidden temporary files a run left in a folder when it was killed
// (SIGKILL, a crash, a power loss: nothing could remove them), read once a
// run for each folder that gets an output: names of the form .NAME.XXXXXX.
class StaleTemporaries {
 public:
  // The names in folder of the form "." + base + ".XXXXXX".
  std::vector<std::string> of(const std::string& folder, const std::string& base) {
    auto [it, fresh] = folders_.try_emplace(folder);
    if (fresh) {
      if (DIR* dir = opendir(folder.c_str()); dir != nullptr) {
        while (const struct dirent* e = readdir(dir)) {
          const std::string name = e->d_name;
          if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.') it->second.push_back(name);
        }
        closedir(dir);
      }
    }
    std::vector<std::string> found;
    const std::string stem = "." + base + ".";
    for (const std::string& name : it->second) {
      if (name.size() == stem.size() + 6 && name.compare(0, stem.size(), stem) == 0) found.push_back(name);
    }
    return found;
  }

 private:
  std::map<std::string, std::vector<std::string>> folders_;
};

// Warns about the temporary files a killed run left for this output, which
// no later run removes by itself: they may hold the only copy of a
// partial result someone wants to look at.
bool report_stale_temporaries(const std::string& out_path, StaleTemporaries* stale) {
  const std::size_t slash = out_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : out_path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? out_path : out_path.substr(slash + 1);
  const std::string shown_folder = slash == std::string::npos ? "" : folder;
  bool any = false;
  for (const std::string& name : stale->of(folder, base)) {
    say_warning("%s%s: a temporary file left by an interrupted run -- remove it", shown_folder.c_str(),
                name.c_str());
    any = true;
  }
  return any;
}

// An existing output, with standard input and error on a terminal and no
// -q: the question of gzip and zstd, answered on standard input; y or yes
// replaces it.
bool ask_overwrite(const std::string& path, const Settings& s) {
  if (s.quiet > 0 || isatty(STDIN_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
  erase_progress();
  std::fprintf(stderr, "tvk: %s already exists; overwrite (y/n)? ", path.c_str());
  std::fflush(stderr);
  std::string answer;
  for (char c; read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) answer.push_back(c);
  const std::size_t first = answer.find_first_not_of(" \t");
  return first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
}

// -dcf of a file that is not tavik's: its bytes go to standard output as
// they are (as zcat -f, bzcat -f, xzcat -f and zstdcat -f), so that one
// command shows compressed and plain files alike.
bool pass_through(Reader& reader) {
  Writer writer;
  writer.fd = STDOUT_FILENO;
  writer.name = "(stdout)";
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  for (;;) {
    if (!reader.want(kPiece)) return false;
    const std::size_t n = reader.available();
    if (n == 0) break;
    if (!writer.write(reader.data(), n)) return false;
    reader.consume(n);
  }
  return writer.finish();
}

// -r: a folder among the operands stands for every file beneath it, in
// name order, folders within included (symbolic links to folders are not
// followed); compressing leaves out names with the suffix, decompressing,
// testing and listing take only those (as gzip -r and zstd -r). False when
// a folder could not be read (reported; its other files are still taken).
bool expand_folders(const Settings& s, std::vector<std::string>* operands) {
  namespace fs = std::filesystem;
  bool ok = true;
  std::vector<std::string> expanded;
  for (const std::string& operand : *operands) {
    struct stat st;
    if (operand == "-" || lstat(operand.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      expanded.push_back(operand);
      continue;
    }
    std::vector<std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(operand, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      const std::string name = it->path().string();
      const bool suffixed = ends_with_suffix(name, s.suffix);
      if (suffixed == (s.mode == Mode::kCompress)) continue;
      found.push_back(name);
    }
    if (ec) {
      say_error("%s: %s", operand.c_str(), ec.message().c_str());
      ok = false;
    }
    std::sort(found.begin(), found.end());
    expanded.insert(expanded.end(), found.begin(), found.end());
  }
  operands->swap(expanded);
  return ok;
}

// The inputs of --rm whose outputs are complete, removed in batches: the
// outputs are first made durable with one syncfs of their file system (a
// crash then loses neither), which costs one journal commit for many small
// files where an fsync of every output and folder cost one each. A batch
// is removed once it holds kBatchBytes of input, and at the end of the run.
class Removals {
 public:
  static constexpr uint64_t kBatchBytes = uint64_t{64} << 20;

  void add(const std::string& input, const std::string& output, uint64_t size) {
    pending_.push_back({input, output});
    bytes_ += size;
  }
  bool full() const { return bytes_ >= kBatchBytes; }

  // Syncs, then removes; what cannot be synced is kept (an error).
  Outcome flush() {
    Outcome outcome = Outcome::kDone;
    std::vector<dev_t> synced;
    std::vector<Entry> pending;
    pending.swap(pending_);
    bytes_ = 0;
    for (const Entry& e : pending) {
      // The output's folder names its file system (an output of mode 0200
      // could not be opened to read); the output itself where the folder
      // cannot be opened.
      struct stat st;
      const std::size_t slash = e.output.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : e.output.substr(0, slash);
      int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) fd = open(e.output.c_str(), O_RDONLY | O_CLOEXEC);
      int err = fd < 0 || fstat(fd, &st) != 0 ? errno : 0;
      if (err == 0 && std::find(synced.begin(), synced.end(), st.st_dev) == synced.end()) {
        if (syncfs(fd) == 0) {
          synced.push_back(st.st_dev);
        } else {
          err = errno;
        }
      }
      if (fd >= 0) close(fd);
      if (err != 0) {
        say_error("%s: not removed: %s: %s", e.input.c_str(), e.output.c_str(), std::strerror(err));
        outcome = Outcome::kFailed;
      } else if (unlink(e.input.c_str()) != 0) {
        say_warning("%s: not removed: %s", e.input.c_str(), std::strerror(errno));
        outcome = worse(outcome, Outcome::kWarned);
      }
    }
    return outcome;
  }

 private:
  struct Entry {
    std::string input, output;
  };
  std::vector<Entry> pending_;
  uint64_t bytes_ = 0;
};

// Handles one operand; every failure and warning is reported here. An
// input to remove joins removals.
// What the files of a run share: the inputs waiting for removal, the
// folders read for stale temporary files, and the totals of -v.
struct RunState {
  Removals removals;
  StaleTemporaries stale;
  int files = 0;
  uint64_t in = 0, out = 0;
};

Outcome handle(const std::string& operand, const Settings& s, RunState* run) {
  const std::string shown = shown_name(operand.c_str());
  std::string out_path;
  // A name that already has the suffix is most likely compressed already
  // (as gzip, bzip2 and xz): it is compressed again only when forced, or
  // to standard output.
  if (s.mode == Mode::kCompress && !s.force && !s.to_stdout && !s.output_given &&
      ends_with_suffix(operand, s.suffix)) {
    say_warning("%s: already has the %s suffix -- skipped (-f compresses it)", operand.c_str(), s.suffix.c_str());
    return Outcome::kWarned;
  }
  if (s.mode != Mode::kTest && !output_name(operand, s, &out_path)) return Outcome::kFailed;
  Input in;
  if (const Outcome opened = open_input(operand, s, &in); opened != Outcome::kDone) return opened;
  const bool regular = S_ISREG(in.status.st_mode);

  CodingSettings cs;
  cs.block_factor = s.block_factor;
  cs.check = s.check;
  cs.threads = s.threads;
  cs.input_size = regular ? static_cast<uint64_t>(in.status.st_size) : 0;
  // As zstd: none under -q, and none when the output is standard
  // output (a filter, tar -I tvk), where the terminal belongs to the
  // command around it.
  cs.progress = s.quiet == 0 && (s.mode == Mode::kTest || !out_path.empty());
  cs.block_lines = s.verbose > 1;

  Reader reader(in.fd, shown.c_str());
  // A pipe is read (and written, below) on a thread of its own, so that the
  // process at its other end never waits for the coding.
  const bool threaded = s.threads != 1;
  if (threaded && !regular) reader.read_on_thread();
  const bool decoding = s.mode != Mode::kCompress;
  if (decoding) {
    // The header is checked before any output exists.
    if (!reader.want(5)) return Outcome::kFailed;
    if (tavik_file_block_factor(reader.data(), reader.available()) < 0 && s.force && out_path.empty() &&
        s.mode == Mode::kDecompress) {
      return pass_through(reader) ? Outcome::kDone : Outcome::kFailed;
    }
    if (tavik_file_block_factor(reader.data(), reader.available()) < 0) {
      say_error("%s: %s", shown.c_str(), tavik_error_message(TAVIK_NOT_TAVIK));
      return Outcome::kFailed;
    }
  }

  TempOutput temp;  // outlives the writer, whose thread may write to it
  Writer writer;
  bool in_place = false;  // an existing device or FIFO, written as it is
  bool through_descriptor = false;  // -o names one of the process's descriptors
  struct stat own_status;
  bool replace = s.force;  // an existing file under the name is replaced
  bool stale_found = false;  // warned about a killed run's temporary file
  if (s.mode == Mode::kTest) {
    writer.fd = -1;
  } else if (out_path.empty()) {
    writer.fd = STDOUT_FILENO;
    writer.name = "(stdout)";
  } else if (const int own = descriptor_number(out_path); own >= 0 && fstat(own, &own_status) == 0) {
    // -o /dev/stdout and the like: the process's own descriptor, written at
    // its offset (a file opened with >> stays appended to), never replaced,
    // truncated or closed.
    if (same_file(own_status, in.status)) {
      say_error("%s: is the input itself -- skipped", out_path.c_str());
      return Outcome::kFailed;
    }
    writer.fd = own;
    writer.name = out_path.c_str();
    through_descriptor = true;
  } else {
    writer.name = out_path.c_str();
    // The output's kind is that of what its name leads to: a symbolic link
    // to a device, a pipe or a terminal (/dev/stdout) is written through,
    // never replaced by a file.
    struct stat existing;
    if (lstat(out_path.c_str(), &existing) == 0) {
      struct stat target;
      const bool reached = stat(out_path.c_str(), &target) == 0;
      if (reached && same_file(target, in.status)) {
        say_error("%s: is the input itself -- skipped", out_path.c_str());
        return Outcome::kFailed;
      }
      if (reached && (S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode) || S_ISFIFO(target.st_mode) ||
                      S_ISSOCK(target.st_mode))) {
        in_place = true;
      } else if (!s.force && !ask_overwrite(out_path, s)) {
        say_error("%s: already exists; not overwritten (-f overwrites it)", out_path.c_str());
        return Outcome::kFailed;
      } else {
        replace = true;
      }
    }
    if (in_place) {
      writer.fd = open(out_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (writer.fd < 0) {
        say_error("%s: %s", out_path.c_str(), std::strerror(errno));
        return Outcome::kFailed;
      }
    } else {
      stale_found = report_stale_temporaries(out_path, &run->stale);
      if (!temp.create(out_path)) {
        say_error("%s: %s", out_path.c_str(), std::strerror(errno));
        return Outcome::kFailed;
      }
      writer.fd = temp.fd();
    }
  }

  if (threaded && writer.fd >= 0) {
    struct stat out_status;
    if (fstat(writer.fd, &out_status) == 0 && !S_ISREG(out_status.st_mode)) writer.write_on_thread();
  }
  bool trailing = false;
  const bool coded =
      decoding ? decompress_stream(reader, writer, cs, &trailing) : compress_stream(reader, writer, cs);
  const bool ok = writer.finish() && coded;
  if (in_place) close(writer.fd);
  if (!ok) return Outcome::kFailed;  // the temporary file goes with temp
  // --rm: only once the output is complete under its name (not with -c,
  // -t or a filter), and never of a file that holds more than its output
  // was made of: what follows the compressed data may be another file
  // whose header was damaged, and a file that changed while it was read
  // holds bytes its output lacks.
  // The output must be a file this run made: a device (-o /dev/null) or a
  // descriptor keeps nothing.
  bool removal = s.remove_input && regular && !in.descriptor && operand != "-" && !out_path.empty() &&
                 !in_place && !through_descriptor;
  Outcome outcome = stale_found ? Outcome::kWarned : Outcome::kDone;
  if (trailing) {
    outcome = Outcome::kWarned;
    say_warning("%s: trailing bytes after the compressed data ignored%s", shown.c_str(),
                removal ? " -- not removed" : "");
  }
  const bool changed = regular && !decoding && size_changed(in, reader.consumed());
  if (changed) {
    outcome = Outcome::kWarned;
    say_warning("%s: file size changed while compressed%s", shown.c_str(), removal ? " -- not removed" : "");
  }
  removal = removal && !trailing && !changed;
  if (!out_path.empty() && !in_place && !through_descriptor) {
    // The output of a named file takes its owner, mode and time. With
    // --sync it is made durable (file and folder synced) here; an input to
    // remove waits in removals until its output is durable.
    const int err = temp.commit(regular && !in.descriptor && operand != "-" ? &in.status : nullptr, replace,
                                s.sync);
    if (err == EEXIST) {
      say_error("%s: already exists; not overwritten (-f overwrites it)", out_path.c_str());
      return Outcome::kFailed;
    }
    if (err != 0) {
      say_error("%s: %s", out_path.c_str(), std::strerror(err));
      return Outcome::kFailed;
    }
  }
  if (s.verbose > 0) summary(shown, s.mode, reader.consumed(), writer.written);
  if (removal) run->removals.add(operand, out_path, reader.consumed());
  ++run->files;
  run->in += reader.consumed();
  run->out += writer.written;
  return outcome;
}

// handle(), with an allocation of tvk's own that fails (a buffer, a name,
// a thread's piece) reported as the library reports its own: that file
// fails with "Out of Memory", its temporary output is removed as the stack
// unwinds, and the other files go on.
Outcome handle_guarded(const std::string& operand, const Settings& s, RunState* run) {
  try {
    return handle(operand, s, run);
  } catch (const std::bad_alloc&) {
    say_error("%s: %s", shown_name(operand.c_str()), tavik_error_message(TAVIK_OUT_OF_MEMORY));
    return Outcome::kFailed;
  }
}

int run(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "tvk";
  if (const std::size_t slash = program.rfind('/'); slash != std::string::npos) {
    program = program.substr(slash + 1);
  }
  Settings s;
  // TVK_DEFAULTS: options read before the command line's (as xz's
  // XZ_DEFAULTS and the GZIP and BZIP2 variables), which override them.
  if (const char* defaults = std::getenv("TVK_DEFAULTS"); defaults != nullptr) {
    std::vector<std::string> words;
    std::istringstream split(defaults);
    for (std::string word; split >> word;) words.push_back(word);
    std::vector<char*> args = {argv[0]};
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    switch (parse_options(static_cast<int>(args.size()) - 1, args.data(), program, &s)) {
      case ParseResult::kExitOk:
        return 0;
      case ParseResult::kExitBad:
        say_error("the options of TVK_DEFAULTS are refused");
        return 1;
      case ParseResult::kRun:
        break;
    }
    if (!s.operands.empty()) {
      say_error("TVK_DEFAULTS holds options only, not '%s'", s.operands.front().c_str());
      return 1;
    }
  }
  switch (parse_options(argc, argv, program, &s)) {
    case ParseResult::kExitOk:
      return 0;
    case ParseResult::kExitBad:
      return 1;
    case ParseResult::kRun:
      break;
  }
  set_quiet(s.quiet);
  set_before_message(erase_progress);
  if (s.operands.empty()) s.operands.emplace_back("-");
  const bool walked = !s.recursive || expand_folders(s, &s.operands);
  if (s.mode == Mode::kList) {
    const int listed = list_files(s);
    return walked ? listed : 1;
  }
  if (s.output_given && s.operands.size() > 1) {
    say_error("-o names the output of one file; %zu files given", s.operands.size());
    return 1;
  }
  // Compressed data goes to a terminal only when forced.
  if (s.mode == Mode::kCompress && !s.force && isatty(STDOUT_FILENO) == 1) {
    bool to_terminal = s.output_given ? s.output == "-" : s.to_stdout;
    for (const auto& operand : s.operands) to_terminal = to_terminal || (operand == "-" && !s.output_given);
    if (to_terminal) {
      say_error("standard output is a terminal; compressed data is not written to it (-f writes it)");
      return 1;
    }
  }
  install_interrupt_cleanup();
  // 1 when any file failed; otherwise 2 when any was warned about (a file
  // skipped, trailing bytes, an input not removed), as gzip, bzip2 and xz.
  Outcome run_outcome = walked ? Outcome::kDone : Outcome::kFailed;
  RunState state;
  for (const auto& operand : s.operands) {
    run_outcome = worse(run_outcome, handle_guarded(operand, s, &state));
    if (state.removals.full()) run_outcome = worse(run_outcome, state.removals.flush());
  }
  run_outcome = worse(run_outcome, state.removals.flush());
  // -v of several files: their totals, on a line of the same form.
  if (s.verbose > 0 && state.files > 1 && s.mode != Mode::kTest) {
    summary(std::to_string(state.files) + " files", s.mode, state.in, state.out);
  }
  return static_cast<int>(run_outcome);
}

}  // namespace
}  // namespace tvk

// What fails outside a file (reading the command line, -l) fails the run
// the same way: a message and status 1, never a signal.
int main(int argc, char** argv) {
  try {
    return tvk::run(argc, argv);
  } catch (const std::bad_alloc&) {
    tvk::say_error("%s", tavik_error_message(TAVIK_OUT_OF_MEMORY));
    std::fflush(stdout);
    return 1;
  }
}
