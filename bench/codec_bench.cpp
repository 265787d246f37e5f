// Codec costs: building a query, expanding a compressed name, and parsing
// address answers of 1, 8 and 32 records, each beside ldns doing the same
// work on the same bytes (ldns_pkt2wire, ldns_wire2dname with
// ldns_rdf2str, ldns_wire2pkt). The parse benchmarks report their cost per
// record as well, so linear growth shows as a flat figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wire.h"

using namespace varo_internal;

#ifdef VARO_BENCH_LDNS
#include <ldns/ldns.h>
#endif

namespace {

using bytes = std::vector<std::uint8_t>;

// The offsets hard-coded below rest on this name: it starts at byte 12, after the header, and its
// first label takes 4 bytes, so "example.com" starts at byte 16, the target of the pointer 0xC010.
const char *const QUERY_NAME = "www.example.com";

// Appends the high byte first, as DNS wants: 0x1234 goes in as 0x12, 0x34. Bits above the low 16
// are dropped.
void put16(bytes &m, unsigned v) {
  m.push_back(static_cast<std::uint8_t>(v >> 8));
  m.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_name(bytes &m, const char *dotted) {
  const char *p = dotted;
  while (*p) {
    const char *dot = p;
    while (*dot && *dot != '.') dot++;
    m.push_back(static_cast<std::uint8_t>(dot - p));
    m.insert(m.end(), p, dot);
    // Steps over a dot, but stays on the terminator so that the outer loop ends.
    p = *dot ? dot + 1 : dot;
  }
  m.push_back(0);
}

// An answer to "www.example.com A" with a CNAME to "web.example.com" and
// then `records` A records for the target, every owner compressed.
bytes address_answer(int records) {
  bytes m;
  // Header: the id, then flags for a response with recursion desired and available and no error.
  put16(m, 0x1234);
  put16(m, 0x8180);
  put16(m, 1);
  // The answer count includes the CNAME, hence the extra one.
  put16(m, static_cast<unsigned>(records + 1));
  put16(m, 0);
  put16(m, 0);
  put_name(m, QUERY_NAME);
  put16(m, 1);
  put16(m, 1);
  // CNAME www.example.com -> web.example.com (web + pointer to example.com)
  put16(m, 0xC00C);
  put16(m, 5);
  put16(m, 1);
  // The 32-bit TTL goes in as two halves, 0 and 300.
  put16(m, 0);
  put16(m, 300);
  // Data length of the CNAME: 1 length byte, 3 letters and a 2-byte pointer.
  put16(m, 6);
  // Remembers where "web.example.com" begins, byte 45 here (12 header, 21 question, 12 of the
  // CNAME's fixed fields), so that the A records can name it by the pointer 0xC02D.
  std::size_t target = m.size();
  m.push_back(3);
  m.insert(m.end(), {'w', 'e', 'b'});
  put16(m, 0xC010);
  for (int i = 0; i < records; i++) {
    put16(m, static_cast<unsigned>(0xC000 | target));
    put16(m, 1);
    put16(m, 1);
    put16(m, 0);
    put16(m, 300);
    put16(m, 4);
    // The record's index is the last octet, so addresses stay distinct up to 256 records.
    m.insert(m.end(), {192, 0, 2, static_cast<std::uint8_t>(i)});
  }
  return m;
}

// "mail" then a pointer to "example.com" inside the question.
bytes compressed_name_message(std::size_t *offset) {
  // The name is appended after the last record, at byte 67, so the header's counts do not cover
  // it; only a direct call with the offset reaches it.
  bytes m = address_answer(1);
  *offset = m.size();
  m.push_back(4);
  m.insert(m.end(), {'m', 'a', 'i', 'l'});
  put16(m, 0xC010);
  return m;
}

// Allocation and release are inside the timed loop, here and in the ldns counterpart.
void BM_varo_build_query(benchmark::State &state) {
  for (auto _ : state) {
    unsigned char *message;
    int length;
    if (varo_build_query(QUERY_NAME, 1, 1, 0x1234, 1, &message, &length) != VARO_OK) state.SkipWithError("build");
    // Makes the result count as used, so that the compiler cannot drop the work.
    benchmark::DoNotOptimize(message);
    varo_free_query(message);
  }
}
BENCHMARK(BM_varo_build_query);

void BM_varo_expand_name(benchmark::State &state) {
  std::size_t offset;
  bytes m = compressed_name_message(&offset);
  for (auto _ : state) {
    char *text;
    std::uint32_t encoded;
    // Takes the whole message besides the name's position, because compression pointers count from
    // the start of the message.
    if (varo_expand_domain_name(m.data() + offset, m.data(), static_cast<int>(m.size()), &text, &encoded) != VARO_OK)
      state.SkipWithError("expand");
    benchmark::DoNotOptimize(text);
    varo_free_string(text);
  }
}
BENCHMARK(BM_varo_expand_name);

void BM_varo_parse_address(benchmark::State &state) {
  bytes m = address_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    hostent *host;
    if (varo_parse_address_reply(m.data(), static_cast<int>(m.size()), &host) != VARO_OK) state.SkipWithError("parse");
    benchmark::DoNotOptimize(host);
    varo_free_host(host);
  }
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(m.size());
  // A rate inverted is time per record. The CNAME counts too: with 8 addresses, each iteration
  // adds 9 records.
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * (state.range(0) + 1)),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Three sizes give the linear fit its points; N is the address count set by SetComplexityN.
BENCHMARK(BM_varo_parse_address)->Arg(1)->Arg(8)->Arg(32)->Complexity(benchmark::oN);

#ifdef VARO_BENCH_LDNS
void BM_ldns_build_query(benchmark::State &state) {
  for (auto _ : state) {
    ldns_rdf *name = ldns_dname_new_frm_str(QUERY_NAME);
    // The packet takes over the name, so ldns_pkt_free below releases both.
    ldns_pkt *query = ldns_pkt_query_new(name, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
    ldns_pkt_set_id(query, 0x1234);
    std::uint8_t *wire;
    std::size_t size;
    if (ldns_pkt2wire(&wire, query, &size) != LDNS_STATUS_OK) state.SkipWithError("ldns build");
    benchmark::DoNotOptimize(wire);
    std::free(wire);
    ldns_pkt_free(query);
  }
}
BENCHMARK(BM_ldns_build_query);

void BM_ldns_expand_name(benchmark::State &state) {
  std::size_t offset;
  bytes m = compressed_name_message(&offset);
  for (auto _ : state) {
    ldns_rdf *name;
    // Reset on every pass, since ldns_wire2dname moves the position past the name it read.
    std::size_t pos = offset;
    if (ldns_wire2dname(&name, m.data(), m.size(), &pos) != LDNS_STATUS_OK) state.SkipWithError("ldns expand");
    char *text = ldns_rdf2str(name);
    benchmark::DoNotOptimize(text);
    std::free(text);
    // The deep form frees the name's data along with its descriptor.
    ldns_rdf_deep_free(name);
  }
}
BENCHMARK(BM_ldns_expand_name);

void BM_ldns_parse_address(benchmark::State &state) {
  bytes m = address_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ldns_pkt *packet;
    if (ldns_wire2pkt(&packet, m.data(), m.size()) != LDNS_STATUS_OK) state.SkipWithError("ldns parse");
    benchmark::DoNotOptimize(packet);
    ldns_pkt_free(packet);
  }
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(m.size());
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * (state.range(0) + 1)),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ldns_parse_address)->Arg(1)->Arg(8)->Arg(32)->Complexity(benchmark::oN);
#endif

}  // namespace

BENCHMARK_MAIN();
