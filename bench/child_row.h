// child_row.h - one benchmark row measured in a fresh collector process:
// its output silenced, bounded by an alarm, the row handed back through a
// pipe. Row is trivially copyable and has a flag `ok`.
#ifndef DATALINK_BENCH_CHILD_ROW_H
#define DATALINK_BENCH_CHILD_ROW_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common.h"

template <typename Row, typename Measure>
Row measure_in_child(unsigned seconds, Measure measure) {
  Row row;
  int result[2];
  if (pipe(result) != 0) return row;
  std::fflush(nullptr);
  const pid_t collector = fork();
  if (collector == 0) {
    alarm(seconds);
    close(result[0]);
    dltool::QuietOutput quiet;  // the library's own lines
    Row measured = measure();
    const bool written = write(result[1], &measured, sizeof measured) == sizeof measured;
    _exit(written ? 0 : 1);
  }
  close(result[1]);
  if (read(result[0], &row, sizeof row) != sizeof row) row.ok = false;
  close(result[0]);
  waitpid(collector, nullptr, 0);
  return row;
}

#endif  // DATALINK_BENCH_CHILD_ROW_H
