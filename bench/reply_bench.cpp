// Parsing whole replies: varo_parse_reply and a walk over every record's
// view, beside ldns doing the same work on the same bytes (ldns_wire2pkt and
// a walk over every record's owner and rdata fields). Two replies: 30
// records of mixed types in all three sections with an OPT record, and 100
// addresses behind a CNAME. Each reports its cost per record as well.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "varo.h"

#ifdef VARO_BENCH_LDNS
#include <ldns/ldns.h>
#endif

namespace {

using bytes = std::vector<std::uint8_t>;

// A message under construction, with the offsets of the names worth
// pointing at.
struct builder {
  bytes m;
  // Kept in the header's order, question, answer, authority, additional; finish() writes them into
  // the message, and nothing else does.
  std::size_t counts[4] = {0, 0, 0, 0};

  void u8(unsigned v) { m.push_back(static_cast<std::uint8_t>(v)); }
  // High byte first, the order DNS wants; u32 builds on this, so its four bytes come out high to
  // low as well.
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v & 0xFF);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void raw(const bytes &b) { m.insert(m.end(), b.begin(), b.end()); }
  void text(const char *s) { m.insert(m.end(), s, s + std::strlen(s)); }
  // The length goes into a single byte, so s may hold at most 255 characters.
  void str(const char *s) {
    u8(static_cast<unsigned>(std::strlen(s)));
    text(s);
  }
  // Labels of a dotted name, then a pointer to suffix (0: the root byte).
  std::size_t name(const char *dotted, std::size_t suffix = 0) {
    // Taken before anything is written, so the caller gets the offset of the first length byte,
    // which later pointers can aim at.
    std::size_t at = m.size();
    for (const char *p = dotted; *p;) {
      const char *dot = std::strchr(p, '.');
      std::size_t n = dot ? static_cast<std::size_t>(dot - p) : std::strlen(p);
      u8(static_cast<unsigned>(n));
      m.insert(m.end(), p, p + n);
      // Steps over the dot only when there is one; after the last label p rests on the terminator
      // and the loop ends. An empty dotted writes no label, just the ending below.
      p += n + (dot ? 1 : 0);
    }
    // Offset 0 lies in the message header, where no name can start, so it is free to mean "no
    // suffix". With suffix 16, name("web", 16) writes 3 w e b C0 10, six bytes.
    if (suffix)
      u16(0xC000 | static_cast<unsigned>(suffix));
    else
      u8(0);
    return at;
  }
  // The two top bits mark a pointer and leave 14 for the offset, so a target must lie below
  // 0x4000.
  void pointer(std::size_t to) { u16(0xC000 | static_cast<unsigned>(to)); }

  // A record of the section (0 answer, 1 authority, 2 additional) owned by
  // the name at owner; fill writes its data.
  template <typename F>
  void record(int section, std::size_t owner, unsigned type, F fill, unsigned rclass = 1, std::uint32_t ttl = 300) {
    // The owner is written as a pointer here, so a root owner cannot go through this method.
    pointer(owner);
    u16(type);
    u16(rclass);
    u32(ttl);
    // The data's length is unknown until fill has run, so two zero bytes hold its place and are
    // patched afterwards. An index is kept, not a pointer, because fill grows m and may move its
    // storage.
    std::size_t length_at = m.size();
    u16(0);
    fill();
    // The 2 takes off the length field itself: a CNAME holding "web" and a pointer gives 6.
    std::size_t length = m.size() - length_at - 2;
    m[length_at] = static_cast<std::uint8_t>(length >> 8);
    m[length_at + 1] = static_cast<std::uint8_t>(length & 0xFF);
    // Shifted by one because counts[0] is the question's. Only these counts divide the records
    // into sections, so records must be added in section order.
    counts[section + 1]++;
  }
  bytes finish() {
    bytes out = m;
    // The four counts fill bytes 4 to 11, after the identifier and flags. An answer count of 100
    // puts 0 and 100 in bytes 6 and 7. The patch goes into the copy; m keeps its zeros.
    for (int i = 0; i < 4; i++) {
      out[4 + 2 * i] = static_cast<std::uint8_t>(counts[i] >> 8);
      out[5 + 2 * i] = static_cast<std::uint8_t>(counts[i] & 0xFF);
    }
    return out;
  }
};

// Writes the 12-byte header with zero counts, then the question, so *question comes out as 12, the
// offset that record owners point back to.
builder start(const char *qname, unsigned qtype, std::size_t *question) {
  builder b;
  b.u16(0x1234);
  b.u16(0x8180);
  for (int i = 0; i < 4; i++) b.u16(0);
  *question = b.name(qname);
  b.u16(qtype);
  b.u16(1);
  b.counts[0] = 1;
  return b;
}

// 30 records: an alias,, addresses of both families, mail, text,
// service, CAA, HTTPS and DNSSEC records in the answer; the zone's SOA and
// name servers in the authority; glue, a DS and an OPT record with an
// Extended DNS Error in the additional section.
bytes mixed_reply() {
  std::size_t q;
  builder b = start("www.example.com", 1, &q);
  // Skips the length byte and three letters of "www": 12 + 4 = 16, the middle of the question's
  // name, so later names can end in a pointer to it.
  std::size_t zone = q + 4;  // example.com
  std::size_t target = 0;
  // record() runs the lambda before it returns, so target holds the offset of "web" by the time
  // the address records below use it as owner.
  b.record(0, q, 5, [&] { target = b.name("web", zone); });
  for (int i = 0; i < 3; i++) b.record(0, target, 1, [&] { b.raw({192, 0, 2, static_cast<std::uint8_t>(i)}); });
  for (int i = 0; i < 3; i++)
    b.record(0, target, 28, [&] {
      b.raw({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i)});
    });
  // Set while the first MX is written and used again as the owner of an address in the additional
  // section.
  std::size_t mail = 0;
  b.record(0, zone, 15, [&] {
    b.u16(10);
    mail = b.name("mail", zone);
  });
  b.record(0, zone, 15, [&] {
    b.u16(20);
    b.name("mail2", zone);
  });
  b.record(0, zone, 16, [&] { b.str("v=spf1 include:_spf.example.com ~all"); });
  b.record(0, zone, 16, [&] {
    b.str("google-site-verification=abcdefghijklmnop");
    b.str("second");
  });
  b.record(0, zone, 33, [&] {
    b.u16(10);
    b.u16(60);
    b.u16(5060);
    // Written out in full to the root byte, as are the RRSIG signer and the NSEC next name; the
    // MX, SOA and NS names use pointers.
    b.name("sip.example.com");
  });
  b.record(0, zone, 257, [&] {
    b.u8(0);
    b.str("issue");
    // The value has no length byte of its own: it runs to the end of the record's data, unlike the
    // tag before it.
    b.text("letsencrypt.org");
  });
  b.record(0, zone, 65, [&] {
    b.u16(1);
    b.u8(0);
    b.u16(1);
    // Two strings of one length byte and two letters each: 2 * 3 = 6.
    b.u16(6);
    b.str("h2");
    b.str("h3");
    b.u16(4);
    b.u16(4);
    b.raw({192, 0, 2, 1});
  });
  b.record(0, target, 46, [&] {
    b.u16(1);
    b.u8(13);
    b.u8(3);
    b.u32(300);
    b.u32(1700000000);
    b.u32(1690000000);
    b.u16(12345);
    b.name("example.com");
    b.raw(bytes(64, 0xAB));
  });
  b.record(0, zone, 48, [&] {
    b.u16(257);
    b.u8(3);
    b.u8(13);
    b.raw(bytes(64, 0xCD));
  });
  b.record(0, zone, 47, [&] {
    b.name("a.example.com");
    b.raw({0, 6, 0x62, 0x01, 0x80, 0x08, 0x00, 0x03});
  });
  // Filled by the NS loop and read by the glue records after it, so the authority section has to
  // be built first.
  std::size_t ns[4];
  b.record(1, zone, 6, [&] {
    b.name("ns1", zone);
    b.name("hostmaster", zone);
    for (std::uint32_t v : {2024010101u, 7200u, 3600u, 1209600u, 300u}) b.u32(v);
  });
  const char *servers[4] = {"ns1", "ns2", "ns3", "ns4"};
  for (int i = 0; i < 4; i++) b.record(1, zone, 2, [&] { ns[i] = b.name(servers[i], zone); });
  for (int i = 0; i < 4; i++) b.record(2, ns[i], 1, [&] { b.raw({198, 51, 100, static_cast<std::uint8_t>(i)}); });
  b.record(2, ns[0], 28, [&] { b.raw(bytes(16, 0x11)); });
  b.record(2, mail, 1, [&] { b.raw({203, 0, 113, 25}); });
  b.record(2, zone, 43, [&] {
    b.u16(12345);
    b.u8(13);
    b.u8(2);
    b.raw(bytes(32, 0xEF));
  });
  b.u8(0);  // the OPT record: root owner, written by hand
  b.u16(41);
  b.u16(1232);
  b.u32(0x00008000);
  // The option's code and length (4), the error code (2) and the nine letters of "cached ok": 15
  // in all. The option's own length leaves out the first 4 and is 11.
  b.u16(4 + 2 + 9);
  b.u16(15);
  b.u16(2 + 9);
  b.u16(18);
  b.text("cached ok");
  // record() was not used, so the count is raised by hand; without it the header would announce
  // one record fewer than the message holds.
  b.counts[3]++;
  return b.finish();
}

// 100 addresses of one name behind a CNAME.
bytes address_reply() {
  std::size_t q;
  builder b = start("www.example.com", 1, &q);
  std::size_t target = 0;
  b.record(0, q, 5, [&] { target = b.name("web", q + 4); });
  // With the CNAME these make 100 records, each address different in its last byte.
  for (int i = 0; i < 99; i++)
    b.record(0, target, 1, [&] { b.raw({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}); });
  return b.finish();
}

// Reads what a caller would: every owner, every typed field, every string.
std::size_t walk(const varo_record &r) {
  std::size_t sum = std::strlen(r.name) + r.rdata_length + r.ttl;
  const auto &v = r.data;
  switch (r.type) {
    case 1:
      sum += v.a.address[3];
      break;
    case 28:
      sum += v.aaaa.address[15];
      break;
    // These types carry a single name as their data and share one member of the view.
    case 2:
    case 5:
    case 12:
    case 39:
      sum += std::strlen(v.name.target);
      break;
    case 15:
      sum += v.mx.preference + std::strlen(v.mx.exchange);
      break;
    case 16:
      for (std::size_t i = 0; i < v.txt.count; i++) sum += v.txt.strings[i].length + v.txt.strings[i].data[0];
      break;
    case 6:
      sum += std::strlen(v.soa.mname) + std::strlen(v.soa.rname) + v.soa.serial + v.soa.minimum;
      break;
    case 33:
      sum += v.srv.port + std::strlen(v.srv.target);
      break;
    case 257:
      sum += v.caa.tag.length + v.caa.value.length;
      break;
    case 65:
    case 64:
      sum += std::strlen(v.svcb.target);
      for (std::size_t i = 0; i < v.svcb.count; i++) sum += v.svcb.params[i].key + v.svcb.params[i].length;
      break;
    case 46:
      sum += v.rrsig.key_tag + std::strlen(v.rrsig.signer) + v.rrsig.length;
      break;
    case 48:
      sum += v.dnskey.flags + v.dnskey.length;
      break;
    case 43:
      sum += v.ds.key_tag + v.ds.length;
      break;
    case 47:
      sum += std::strlen(v.nsec.next);
      for (std::size_t i = 0; i < v.nsec.count; i++) sum += v.nsec.types[i];
      break;
    case 41:
      sum += static_cast<std::size_t>(v.opt.ede_code) + v.opt.count;
      break;
    default:
      break;
  }
  return sum;
}

// Parsing, walking and freeing are all timed; the message was built before the loop and is not.
void run_varo(benchmark::State &state, const bytes &m) {
  std::size_t records = 0;
  for (auto _ : state) {
    varo_reply *reply;
    if (varo_parse_reply(m.data(), static_cast<int>(m.size()), &reply) != VARO_OK) {
      // SkipWithError only marks the run as failed, so the return is what leaves the loop.
      state.SkipWithError("parse");
      return;
    }
    std::size_t sum = 0;
    records = reply->answer_count + reply->authority_count + reply->additional_count;
    for (std::size_t i = 0; i < reply->answer_count; i++) sum += walk(reply->answer[i]);
    for (std::size_t i = 0; i < reply->authority_count; i++) sum += walk(reply->authority[i]);
    for (std::size_t i = 0; i < reply->additional_count; i++) sum += walk(reply->additional[i]);
    // Keeps the compiler from dropping the walk, whose result nothing else reads.
    benchmark::DoNotOptimize(sum);
    varo_free_reply(reply);
  }
  state.counters["records"] = static_cast<double>(records);
  // A rate turned over, so it reads as seconds per record: 1000 iterations of 30 records in 0.03 s
  // give 1 microsecond.
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * records),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_varo_parse_reply_mixed30(benchmark::State &state) { run_varo(state, mixed_reply()); }
void BM_varo_parse_reply_addresses100(benchmark::State &state) { run_varo(state, address_reply()); }
BENCHMARK(BM_varo_parse_reply_mixed30);
BENCHMARK(BM_varo_parse_reply_addresses100);

#ifdef VARO_BENCH_LDNS
std::size_t walk_list(const ldns_rr_list *list) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); i++) {
    const ldns_rr *rr = ldns_rr_list_rr(list, i);
    sum += ldns_rdf_size(ldns_rr_owner(rr)) + ldns_rr_ttl(rr);
    for (std::size_t f = 0; f < ldns_rr_rd_count(rr); f++) {
      const ldns_rdf *field = ldns_rr_rdf(rr, f);
      // An empty field has no first byte to read, so it adds 0.
      sum += ldns_rdf_size(field) + (ldns_rdf_size(field) ? ldns_rdf_data(field)[0] : 0);
    }
  }
  return sum;
}

void run_ldns(benchmark::State &state, const bytes &m) {
  std::size_t records = 0;
  for (auto _ : state) {
    ldns_pkt *packet;
    if (ldns_wire2pkt(&packet, m.data(), m.size()) != LDNS_STATUS_OK) {
      state.SkipWithError("ldns parse");
      return;
    }
    std::size_t sum = walk_list(ldns_pkt_answer(packet)) + walk_list(ldns_pkt_authority(packet)) +
                      walk_list(ldns_pkt_additional(packet));
    // ldns takes the OPT record out of the additional section.
    ldns_rdf *edns = ldns_pkt_edns_data(packet);
    sum += ldns_pkt_edns_udp_size(packet) + (edns && ldns_rdf_size(edns) ? ldns_rdf_data(edns)[0] : 0);
    // The OPT record is added back, so the mixed reply counts 30 here too and the per-record
    // figures of both libraries divide by the same number.
    records = ldns_pkt_ancount(packet) + ldns_pkt_nscount(packet) + ldns_pkt_arcount(packet) +
              (ldns_pkt_edns(packet) ? 1 : 0);
    benchmark::DoNotOptimize(sum);
    ldns_pkt_free(packet);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * records),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ldns_parse_reply_mixed30(benchmark::State &state) { run_ldns(state, mixed_reply()); }
void BM_ldns_parse_reply_addresses100(benchmark::State &state) { run_ldns(state, address_reply()); }
BENCHMARK(BM_ldns_parse_reply_mixed30);
BENCHMARK(BM_ldns_parse_reply_addresses100);
#endif

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
