// Driving a channel: socket sets and wait time for the caller's select or
// loop, then the engine's reads, writes and deadlines, and the callbacks of
// whatever ended, all from the end of the call.
#include "lookups.h"

#include <climits>

using namespace varo_internal;

// A call the engine cannot take now: from the caller's socket callback (the
// transport is mid-step) or from a query callback (the engine is).
static bool cannot_process(const varo_channel *channel) {
  return !channel || !channel->engine || channel->closing || in_socket_callback(channel) ||
         any_delivering(channel);
}

// The nearest of every engine's waits; -1 when none has one.
static long long channel_wait(varo_channel *channel) {
  long long wait = -1;
  each_engine(channel, [&](engine_state *e) {
    long long w = engine_wait(e);
    if (w >= 0 && (wait < 0 || w < wait)) wait = w;
  });
  return wait;
}

// Queries submitted while others were on the wire go out here, before the
// caller waits. A query that this ends (no server could take it) reaches its
// callback in the next varo_process; the wait time is 0 until then.
int varo_select_sets(varo_channel *channel, fd_set *read_set, fd_set *write_set) {
  if (!channel || !channel->engine || channel->closing || in_socket_callback(channel)) return 0;
  channel_call call(channel, false);  // a socket it opens is told to the socket callback
  int highest = 0;
  each_engine(channel, [&](engine_state *e) {
    int n = engine_select_sets(e, read_set, write_set);
    if (n > highest) highest = n;
  });
  return highest;
}

timeval *varo_wait_time(varo_channel *channel, timeval *max_wait, timeval *buffer) {
  if (!channel || !channel->engine || !buffer || channel->closing || in_socket_callback(channel)) return max_wait;
  channel_call call(channel, false);
  long long ms = channel_wait(channel);
  if (ms < 0) return max_wait;
  // Whole seconds, rounded up: a caller woken early would find nothing due
  // and wait again at once, round after round. A wait shorter than a second
  // (sends held back by a full queue) is kept as it is.
  bool send_waits = false;
  each_engine(channel, [&](engine_state *e) { send_waits = send_waits || transport_send_waits(&e->transport); });
  bool short_wait = ms > 0 && ms < 1000 && send_waits;
  long long seconds = short_wait ? 0 : (ms + 999) / 1000;
  long long micros = short_wait ? ms * 1000 : 0;
  if (max_wait && (seconds > static_cast<long long>(max_wait->tv_sec) ||
                   (seconds == static_cast<long long>(max_wait->tv_sec) && micros > max_wait->tv_usec)))
    return max_wait;
  buffer->tv_sec = static_cast<decltype(buffer->tv_sec)>(seconds);
  buffer->tv_usec = static_cast<decltype(buffer->tv_usec)>(micros);
  return buffer;
}

void varo_process(varo_channel *channel, fd_set *read_set, fd_set *write_set) {
  if (cannot_process(channel)) return;
  channel_call call(channel);
  each_engine(channel, [&](engine_state *e) { engine_process(e, read_set, write_set); });
}

// The caller's socket callback runs with the channel closed to calls.
static void tell_socket(void *arg, int fd, int want_read, int want_write) {
  auto *channel = static_cast<varo_channel *>(arg);
  channel->in_socket_callback++;
  channel->socket_callback(channel->socket_callback_arg, fd, want_read, want_write);
  channel->in_socket_callback--;
}

int varo_set_socket_callback(varo_channel *channel, varo_socket_callback callback, void *arg) {
  if (!channel || !channel->engine) return VARO_ERR_BAD_QUERY;
  if (in_socket_callback(channel)) return VARO_ERR_BUSY;
  if (channel->closing) return VARO_ERR_DESTROYED;
  channel_call call(channel);
  channel->socket_callback = callback;
  channel->socket_callback_arg = arg;
  each_engine(channel, [&](engine_state *e) {
    transport_set_notify(&e->transport, callback ? tell_socket : nullptr, channel, clock_now());
  });
  return VARO_OK;
}

void varo_process_socket(varo_channel *channel, int fd, int readable, int writable) {
  if (cannot_process(channel)) return;
  channel_call call(channel);
  call.send_first = false;
  bool found = false;
  each_engine(channel, [&](engine_state *e) {
    if (!found) found = engine_process_socket(e, fd, readable != 0, writable != 0);
  });
  // What the answers make room for, and what callbacks submit, goes out in
  // one batch for all the sockets a loop round handles: at its
  // varo_process_timeouts, or at the varo_wait_ms before its next wait.
  each_engine(channel, [](engine_state *e) { e->hold_sends = true; });
  deliver_all(channel, true);
  each_engine(channel, [](engine_state *e) { e->hold_sends = false; });
}

void varo_process_timeouts(varo_channel *channel) {
  if (cannot_process(channel)) return;
  channel_call call(channel);
  each_engine(channel, [](engine_state *e) { engine_process_timeouts(e); });
}

// The same deadlines as varo_wait_time, to the millisecond; it sends what
// waits, as varo_wait_time does, so a loop that calls it before each wait
// needs nothing else.
int varo_wait_ms(varo_channel *channel, int max_ms) {
  if (!channel || !channel->engine || channel->closing || in_socket_callback(channel))
    return max_ms < 0 ? -1 : max_ms;
  channel_call call(channel, false);
  long long wait = channel_wait(channel);
  if (wait > INT_MAX) wait = INT_MAX;
  if (max_ms >= 0 && (wait < 0 || wait > max_ms)) wait = max_ms;
  return static_cast<int>(wait);
}
