/* A caller in the build tree, in C90: it includes the public header the way
 * an installed one is included, and uses calls from it. */
#include <stdio.h>
#include <string.h>

#include <varo.h>

static int is_final(int status) {
  switch (status) {
    case VARO_OK:
    case VARO_ERR_NOT_FOUND:
      return 1;
    default:
      return 0;
  }
}

int main(void) {
  unsigned char *message = NULL;
  int length = 0;
  char *name = NULL;
  uint32_t encoded = 0;
  int status = varo_build_query("www.example.test", 1, 1, 7, 1, &message, &length);
  if (status != VARO_OK) {
    printf("varo_build_query: %s\n", varo_status_name(status));
    return 1;
  }
  status = varo_expand_domain_name(message + 12, message, length, &name, &encoded);
  if (status != VARO_OK || strcmp(name, "www.example.test") != 0 || encoded != 18) {
    printf("varo_expand_domain_name: %s\n", varo_status_name(status));
    varo_free_query(message);
    return 1;
  }
  varo_free_string(name);
  varo_free_query(message);
  if (!is_final(VARO_ERR_NOT_FOUND) || strcmp(varo_status_name(VARO_ERR_NOT_FOUND), "VARO_ERR_NOT_FOUND") != 0) {
    printf("status names\n");
    return 1;
  }
  printf("ok %s\n", varo_strerror(VARO_ERR_NOT_FOUND));
  return 0;
}
