/* Preloaded into knotd by scripts/bench-compare: every UDP socket the server
 * binds gets receive and send buffers of BENCH_SERVER_BUFFER bytes (forced
 * past net.core.rmem_max, which a private namespace cannot raise), so that a
 * burst hashed onto one worker's socket waits in its buffer instead of being
 * dropped. Knot DNS 3.2 has no setting for this. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr *address, socklen_t length) {
  static int (*real_bind)(int, const struct sockaddr *, socklen_t);
  if (!real_bind) real_bind = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "bind");
  if (!real_bind) {
    errno = ENOSYS;
    return -1;
  }
  int result = real_bind(fd, address, length);
  const char *size = getenv("BENCH_SERVER_BUFFER");
  int type = 0;
  socklen_t type_len = sizeof type;
  if (result == 0 && size && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_DGRAM) {
    int room = atoi(size);
    if (room > 0) {
      int saved = errno;
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      errno = saved;
    }
  }
  return result;
}
