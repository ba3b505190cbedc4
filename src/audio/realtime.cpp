/*
 * Switches the calling thread's own scheduling policy through pthreads, leaving other running
 * threads alone.
 */
#include "audio/realtime.h"

#include <pthread.h>
#include <sched.h>

namespace calvane::audio {

bool request_realtime_scheduling() {
  sched_param param{};
  param.sched_priority = REALTIME_PRIORITY;
  return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
}

void leave_realtime_scheduling() {
  sched_param param{};
  // Linux accepts only 0 with SCHED_OTHER; any other value fails the call.
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

}  // namespace calvane::audio
