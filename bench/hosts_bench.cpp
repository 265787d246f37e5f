// The hosts file's parsed copy against a scan from the top: builds a file of
// N lines (each "address name alias"), then prints the time to read the copy,
// the time per lookup that hits and per lookup that misses, the bytes the
// copy holds per line, and the time one scan of the whole file takes (what
// every miss cost before the copy). A driver with a table, not a timed test.
//
//   hosts_bench [lines]     (default 1000000)
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hosts.h"

using namespace varo_internal;

namespace {

using steady = std::chrono::steady_clock;

// Counts the bytes held through the library's allocator.
std::size_t held;
struct block_header {
  std::size_t size;
  std::size_t pad;
};
void *count_alloc(std::size_t size) {
  auto *h = static_cast<block_header *>(std::malloc(sizeof(block_header) + size));
  if (!h) return nullptr;
  h->size = size;
  held += size;
  return h + 1;
}
void *count_resize(void *block, std::size_t size) {
  if (!block) return count_alloc(size);
  auto *h = static_cast<block_header *>(block) - 1;
  std::size_t old = h->size;
  auto *n = static_cast<block_header *>(std::realloc(h, sizeof(block_header) + size));
  if (!n) return nullptr;
  held = held - old + size;
  n->size = size;
  return n + 1;
}
void count_release(void *block) {
  if (!block) return;
  auto *h = static_cast<block_header *>(block) - 1;
  held -= h->size;
  std::free(h);
}
const allocator counting = {count_alloc, count_resize, count_release};

double seconds_since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

std::string name_of(long i) { return "host" + std::to_string(i) + ".example"; }

}  // namespace

int main(int argc, char **argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (lines < 1 || lines > 2000000) {
    std::fprintf(stderr, "usage: hosts_bench [lines 1..2000000]\n");
    return 2;
  }
  char path[] = "/tmp/varo-hosts-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  std::FILE *out = fdopen(fd, "w");
  for (long i = 0; i < lines; i++)
    std::fprintf(out, "10.%ld.%ld.%ld %s alias%ld\n", (i >> 16) & 255, (i >> 8) & 255, i & 255,
                 name_of(i).c_str(), i);
  long file_bytes = std::ftell(out);
  std::fclose(out);

  set_allocator(&counting);
  varo_set_hosts_path(path);
  std::size_t before = held;

  hostent *host = nullptr;
  auto t0 = steady::now();
  int status = hosts_file_by_name("absent.example", AF_INET, &host);  // reads the copy
  double read_copy = seconds_since(t0);
  std::size_t copy_bytes = held - before;

  // The names are made before the clock starts: the figure is the lookup's.
  const int probes = 200000;
  std::vector<std::string> names;
  names.reserve(probes);
  for (int i = 0; i < probes; i++) names.push_back(name_of((i * 7919L) % lines));
  t0 = steady::now();
  int found = 0;
  for (int i = 0; i < probes; i++) {
    if (hosts_file_by_name(names[static_cast<std::size_t>(i)].c_str(), AF_INET, &host) == VARO_OK) {
      found++;
      varo_free_host(host);
    }
  }
  double hit = seconds_since(t0) / probes;
  t0 = steady::now();
  for (int i = 0; i < probes; i++) hosts_file_by_name("absent.example", AF_INET, &host);
  double miss = seconds_since(t0) / probes;

  // What a miss cost before: one scan of the whole file, an entry per line.
  t0 = steady::now();
  std::FILE *in = std::fopen(path, "r");
  long scanned = 0;
  while (read_host_entry(in, &host) == VARO_OK) {
    varo_free_host(host);
    scanned++;
  }
  std::fclose(in);
  double scan = seconds_since(t0);

  hosts_cache_release();
  set_allocator(nullptr);
  unlink(path);
  std::printf("%ld lines, %ld bytes of file; first lookup status %d; %d of %d hits found\n", lines, file_bytes, status,
              found, probes);
  std::printf("%-34s %12.3f s\n", "read the parsed copy", read_copy);
  std::printf("%-34s %12.2f us\n", "lookup by name, hit (with entry)", hit * 1e6);
  std::printf("%-34s %12.2f us\n", "lookup by name, miss", miss * 1e6);
  std::printf("%-34s %12.1f bytes (%.1f per line, file %.1f per line)\n", "copy held", double(copy_bytes),
              double(copy_bytes) / lines, double(file_bytes) / lines);
  std::printf("%-34s %12.3f s (%ld entries)\n", "one scan from the top", scan, scanned);
  return 0;
}
