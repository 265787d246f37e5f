/* A caller with its own types under the header's former short names, which
 * VARO_NO_SHORT_NAMES leaves out; it uses the prefixed names instead. Built
 * as C (C89 to C11) and as C++ (C++98 to C++20), every warning an error. */
#define VARO_NO_SHORT_NAMES
#include <varo.h>

#include <stdio.h>
#include <string.h>

struct sort_entry {
  const char *label;
};
typedef struct sort_entry sort_entry;
typedef int query_callback;
typedef int host_callback;
typedef int addrinfo_callback;
typedef int reply_callback;
typedef int address_list_callback;

static void on_query(void *arg, int status, const unsigned char *answer, int answer_len) {
  (void)arg, (void)status, (void)answer, (void)answer_len;
}

int main(void) {
  sort_entry own = {"own"};
  query_callback q = 1;
  host_callback h = 2;
  addrinfo_callback a = 3;
  reply_callback r = 4;
  address_list_callback l = 5;
  varo_sort_entry entry = {0, 0};
  varo_query_callback callback = on_query;
  varo_channel *channel = NULL;
  varo_options options;
  static const uint32_t loopback = 0x0100007f; /* never asked */
  int status;
  memset(&options, 0, sizeof options);
  options.servers = &loopback;
  options.server_count = 1;
  status = varo_init_ex(&channel, &options, VARO_SET_SERVERS);
  if (status == VARO_OK) {
    status = varo_set_sort_list(channel, &entry, 1);
    varo_shutdown(channel);
  }
  (void)callback;
  printf("%s %d: %s\n", own.label, q + h + a + r + l, varo_status_name(status));
  return status == VARO_OK && q + h + a + r + l == 15 ? 0 : 1;
}
