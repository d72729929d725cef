/*
 * Takes the CPU count from the affinity mask, or from the online CPUs if that fails, and lets a
 * cgroup quota only lower it.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/limits.h"
#include "engine/engine.h"

namespace tavik {

namespace {

// CPUs the cgroup's quota allows ("max" or "quota period" in cpu.max), or 0
// when there is no quota.
int cgroup_cpu_limit() {
  std::FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r");
  if (f == nullptr) return 0;
  char quota[32] = {0};
  long long period = 0;
  const int got = std::fscanf(f, "%31s %lld", quota, &period);
  std::fclose(f);
  if (got != 2 || std::strcmp(quota, "max") == 0 || period <= 0) return 0;
  const long long q = std::atoll(quota);
  if (q <= 0) return 0;
  // Rounded up, so a part of a CPU counts as one: quota 150000 over period 100000 gives 2.
  return static_cast<int>(std::max<long long>(1, (q + period - 1) / period));
}

}  // namespace

int cpu_count() {
  int cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  // Reached when the mask cannot be read; sysconf may return -1, which the floor of 1 absorbs.
  if (cpus <= 0) cpus = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  const int quota = cgroup_cpu_limit();
  if (quota > 0) cpus = std::min(cpus, quota);
  return std::clamp(cpus, 1, kMaxThreads);
}

}  // namespace tavik
