// A caller's program that defines, at global scope, names the library uses
// internally. It must link against the static archive and the shared library
// alike, and its own definitions must be the ones it calls.
#include <varo.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>

bool is_white(int c) { return c == 'w'; }
void *mem_alloc(std::size_t size) { return std::malloc(size + 1); }
void mem_free(void *block) { std::free(block); }
bool same_name(const char *, const char *) { return true; }
void set_clock(std::time_t (*)()) {}
std::time_t clock_now() { return 42; }
int close_server(void *) { return 7; }
int dispatch_query(void *, void *, long) { return 8; }
int read_whole_line(std::FILE *, char **, std::size_t *) { return 9; }
struct wire_reader {
  int u16() { return 16; }
};

int main() {
  wire_reader reader;
  void *block = mem_alloc(1);
  mem_free(block);
  bool own = is_white('w') && same_name("a", "b") && clock_now() == 42 && close_server(nullptr) == 7 &&
             dispatch_query(nullptr, nullptr, 0) == 8 && read_whole_line(nullptr, nullptr, nullptr) == 9 &&
             reader.u16() == 16;
  varo_channel *channel = nullptr;
  varo_options options = {};
  static const uint32_t loopback = 0x0100007f;  // 127.0.0.1, network order on little-endian hosts
  options.servers = &loopback;
  options.server_count = 1;
  int status = varo_init_ex(&channel, &options, VARO_SET_SERVERS);
  if (status == VARO_OK) varo_shutdown(channel);
  std::printf("own names %s, varo_init_ex %s\n", own ? "used" : "replaced", varo_strerror(status));
  return own && status == VARO_OK ? 0 : 1;
}
