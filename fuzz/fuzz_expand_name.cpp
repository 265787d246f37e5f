// Name expansion on any bytes at any position. The first two input bytes
// pick the position; the rest is the message. A name that expands must
// measure what it writes, report an encoded length inside the message, and
// come back the same through the query builder.
#include <cstdlib>
#include <cstring>

#include "wire.h"

using namespace varo_internal;

static void check(bool condition) {
  if (!condition) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2 || size - 2 > WIRE_MESSAGE_MAX) return 0;
  std::size_t length = size - 2;
  std::size_t offset = ((static_cast<std::size_t>(data[0]) << 8) | data[1]) % (length + 1);
  // An exact copy, so a read past the message is a heap overflow.
  std::uint8_t *message = static_cast<std::uint8_t *>(std::malloc(length ? length : 1));
  std::memcpy(message, data + 2, length);
  int len = static_cast<int>(length);

  char *text = nullptr;
  std::uint32_t encoded = 0;
  int status = varo_expand_domain_name(message + offset, message, len, &text, &encoded);
  long measured = expanded_name_length(message + offset, message, len);
  if (status != VARO_OK) {
    check(status == VARO_ERR_BAD_NAME);
    check(measured == -1);
    std::free(message);
    return 0;
  }
  check(measured >= 0 && std::strlen(text) == static_cast<std::size_t>(measured));
  check(encoded >= 1 && encoded <= length - offset);

  // The text form is exact: building a query from it gives the same labels.
  unsigned char *query = nullptr;
  int query_length = 0;
  int built = varo_build_query(text, 1, 1, 0, 1, &query, &query_length);
  check(built == VARO_OK || built == VARO_ERR_BAD_NAME);  // refused only for a label over 63 bytes
  if (built == VARO_OK) {
    char *again = nullptr;
    std::uint32_t again_encoded = 0;
    check(varo_expand_domain_name(query + WIRE_HEADER_SIZE, query, query_length, &again, &again_encoded) ==
          VARO_OK);
    check(std::strcmp(again, text) == 0);
    check(WIRE_HEADER_SIZE + again_encoded + WIRE_QUESTION_TRAILER == static_cast<std::size_t>(query_length));
    varo_free_string(again);
    varo_free_query(query);
  }
  varo_free_string(text);
  std::free(message);
  return 0;
}
