// Reading and writing on threads of their own, for pipes: while the coding
// thread waits for the library, a reader keeps draining the writer of the
// pipe (tar -c) and a writer keeps feeding its reader (tar -x), so the two
// processes work at the same time instead of taking turns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tvk {

// Pieces of bytes from one thread to another, at most kLimit bytes waiting:
// a few blocks' worth, enough to ride out the pauses of either side.
class ByteQueue {
 public:
  static constexpr std::size_t kLimit = std::size_t{4} << 20;
  // Waits for room; false once the other side has stopped (then nothing is
  // queued).
  bool push(std::vector<uint8_t>&& piece);
  // Waits for a piece; false once the queue is closed and empty.
  bool pop(std::vector<uint8_t>* piece);
  // No more pieces will come (producer), or none will be taken (consumer).
  void close();
  void stop();
  // The errno of a failed read or write on the I/O thread; 0 if none.
  void set_error(int err);
  int error();
  // A piece the consumer is done with, kept for the producer's next one so
  // that its memory is not faulted in again; take_spare gives it (emptied,
  // its capacity kept) or an empty vector.
  void give_spare(std::vector<uint8_t>&& piece);
  std::vector<uint8_t> take_spare();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> pieces_;
  std::vector<std::vector<uint8_t>> spares_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
  int error_ = 0;
};

// Reads fd to its end on a thread, in pieces of 256 KiB. Destroyed
// before the end, it leaves the thread to end by itself at its next read
// (which may wait for a slow writer of the pipe) and does not wait for it.
class ReadThread {
 public:
  explicit ReadThread(int fd);
  ~ReadThread();
  ByteQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<ByteQueue> queue_;  // shared with the thread
  std::thread thread_;
};

// Writes the queued pieces to fd on a thread.
class WriteThread {
 public:
  explicit WriteThread(int fd);
  ~WriteThread();
  ByteQueue& queue() { return queue_; }
  // Closes the queue and waits until everything is written; the errno of a
  // failed write, or 0.
  int finish();

 private:
  ByteQueue queue_;
  std::thread thread_;
};

}  // namespace tvk
