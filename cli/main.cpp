// tavik: block-sorting file compressor.
#include <unistd.h>

#include <cstdio>

#include "cli/files.h"
#include "cli/messages.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "container/driver.h"
#include "container/format.h"
#include "container/runtime.h"

namespace {

// The progress line of this run, erased before any failure message.
tavik::ProgressLine* run_progress = nullptr;

void erase_progress() {
  if (run_progress != nullptr) run_progress->finish();
}

void show_progress(uint64_t consumed) {
  if (run_progress != nullptr) run_progress->update(consumed);
}

// A stream of its own over the file's descriptor, so that closing it leaves
// the descriptor to the file's owner.
std::FILE* stream_over(int fd, const char* mode, const char* message, const std::string& name) {
  const int copy = dup(fd);
  std::FILE* stream = copy >= 0 ? fdopen(copy, mode) : nullptr;
  if (stream == nullptr) tavik::fail(message, name.c_str());
  return stream;
}

}  // namespace

int main(int argc, char** argv) {
  const long long start = tavik::clock_ms();
  tavik::RunSettings settings;
  tavik::parse_options(argc, argv, &settings);
  // The block loops still read the run settings from process-wide variables.
  tavik::opt_encode = settings.encode ? 1 : 0;
  tavik::opt_decode = settings.decode ? 1 : 0;
  tavik::opt_ls_sort = settings.ls_sort ? 1 : 0;
  tavik::opt_verbose = settings.verbose ? 1 : 0;
  tavik::block_factor = settings.block_factor;
  tavik::in_path = settings.in_path;
  tavik::out_path = settings.out_path;

  tavik::install_interrupt_cleanup();
  tavik::InputFile in = tavik::open_input(settings.in_path);
  std::FILE* in_stream = stream_over(in.fd, "rb", tavik::kMsgCannotRead, settings.in_path);
  // The header is tested before the output is opened.
  if (settings.decode) tavik::block_factor = tavik::read_file_header(in_stream);
  tavik::OutputFile out = tavik::open_output(settings.out_path, in);
  std::FILE* out_stream = stream_over(out.fd, "wb", tavik::kMsgCannotOpen, settings.out_path);

  // The report must not mix with the output's bytes.
  std::FILE* report = out.same_as_stdout ? stderr : stdout;
  tavik::set_report_stream(report);
  tavik::ProgressLine progress(tavik::ProgressLine::wanted(settings.verbose));
  run_progress = &progress;
  tavik::set_before_failure_message(erase_progress);
  tavik::set_input_progress(show_progress);
  progress.start(in.size);

  if (settings.decode) {
    tavik::decode_blocks(in_stream, out_stream);
  } else {
    tavik::encode_blocks(in_stream, out_stream);
  }
  progress.finish();

  std::fclose(in_stream);
  tavik::close_input(&in);
  // Closing the stream flushes what is still buffered; a full disk shows here.
  if (std::fclose(out_stream) != 0) tavik::fail(tavik::kMsgCannotWrite, settings.out_path.c_str());
  tavik::finish_output(&out, in);
  if (settings.verbose) {
    std::fprintf(report, tavik::kProgTotal, static_cast<double>(tavik::clock_ms() - start) * 0.001);
  }
  return 0;
}
