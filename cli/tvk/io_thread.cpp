#include "cli/tvk/io_thread.h"

#include <unistd.h>

#include <cerrno>
#include <new>

namespace tvk {

namespace {
// What the reading thread passes on at a time: a pipe gives 64 KiB a read.
constexpr std::size_t kReadPiece = std::size_t{256} << 10;
}  // namespace

bool ByteQueue::push(std::vector<uint8_t>&& piece) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts only the bytes already queued, so a piece larger than kLimit cannot wait forever. With
  // 256 KiB pieces, 15 queued (3.75 MiB) admit another and 16 (4 MiB) make the next wait.
  changed_.wait(lock, [&] { return stopped_ || queued_ < kLimit; });
  if (stopped_) return false;
  queued_ += piece.size();
  pieces_.push_back(std::move(piece));
  changed_.notify_all();
  return true;
}

bool ByteQueue::pop(std::vector<uint8_t>* piece) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !pieces_.empty() || closed_ || stopped_; });
  // After close the remaining pieces are still delivered; after stop nothing is.
  if (pieces_.empty() || stopped_) return false;
  *piece = std::move(pieces_.front());
  pieces_.pop_front();
  // The size is read from the destination, since the bytes have moved there.
  queued_ -= piece->size();
  changed_.notify_all();
  return true;
}

void ByteQueue::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void ByteQueue::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  pieces_.clear();
  queued_ = 0;
  changed_.notify_all();
}

void ByteQueue::set_error(int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first error wins.
  if (error_ == 0) error_ = err;
}

int ByteQueue::error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void ByteQueue::give_spare(std::vector<uint8_t>&& piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spares_.size() >= 2) return;
  piece.clear();
  // Called on the writing thread: a spare that finds no room is only freed.
  try {
    spares_.push_back(std::move(piece));
  } catch (const std::bad_alloc&) {
  }
}

std::vector<uint8_t> ByteQueue::take_spare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spares_.empty()) return {};
  std::vector<uint8_t> piece = std::move(spares_.back());
  spares_.pop_back();
  return piece;
}

ReadThread::ReadThread(int fd)
    : queue_(std::make_shared<ByteQueue>()), thread_([queue = queue_, fd] {
        for (;;) {
          // A piece that cannot be had ends the reading as an error the
          // reader reports as memory run out (an exception must not leave
          // the thread).
          std::vector<uint8_t> piece;
          try {
            piece.resize(kReadPiece);
          } catch (const std::bad_alloc&) {
            queue->set_error(ENOMEM);
            queue->close();
            return;
          }
          std::size_t got = 0;
          bool end = false;
          while (got < piece.size()) {
            const ssize_t r = read(fd, piece.data() + got, piece.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) queue->set_error(errno);
            if (r <= 0) {
              end = true;
              break;
            }
            got += static_cast<std::size_t>(r);
          }
          piece.resize(got);
          if (got > 0 && !queue->push(std::move(piece))) return;
          if (end) {
            queue->close();
            return;
          }
        }
      }) {}

ReadThread::~ReadThread() {
  // Wakes a push waiting for room, so that the detached thread can return.
  queue_->stop();
  thread_.detach();
}

WriteThread::WriteThread(int fd)
    : thread_([this, fd] {
        std::vector<uint8_t> piece;
        while (queue_.pop(&piece)) {
          const uint8_t* data = piece.data();
          std::size_t size = piece.size();
          while (size > 0) {
            const ssize_t w = write(fd, data, size);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
              queue_.set_error(errno);
              // Makes the producer's next push return false instead of waiting for room.
              queue_.stop();
              return;
            }
            data += w;
            size -= static_cast<std::size_t>(w);
          }
          queue_.give_spare(std::move(piece));
        }
      }) {}

int WriteThread::finish() {
  queue_.close();
  // The thread drains the queue before it ends; a repeated call skips the join.
  if (thread_.joinable()) thread_.join();
  return queue_.error();
}

WriteThread::~WriteThread() {
  if (thread_.joinable()) {
    queue_.stop();
    thread_.join();
  }
}

}  // namespace tvk
