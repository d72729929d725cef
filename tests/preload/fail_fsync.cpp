// Preloaded into tvk (LD_PRELOAD): every fsync, fdatasync and syncfs fails
// with EIO, as on a disk that cannot keep what it was given. Shows which
// outputs tvk syncs: those whose input it removes, and every one with
// --sync.
#include <errno.h>

extern "C" {
int fsync(int) {
  errno = EIO;
  return -1;
}
int syncfs(int) {
  errno = EIO;
  return -1;
}
int fdatasync(int) {
  errno = EIO;
  return -1;
}
}
