// The reply parser on any bytes. The input copy is freed before the reply is
// walked, so a view pointing into it rather than into the reply's block
// shows as a use after free; every byte each pointer and length claims is
// read, so a length past the block shows as an overflow. The view must keep
// its promises: types in ascending order, parameter keys strictly
// ascending, the OPT record among the additional ones, the first Extended
// DNS Error reported.
#include <cstdlib>
#include <cstring>

#include "wire.h"

using namespace varo_internal;

// Parses each input with varo_parse_reply and, when that succeeds, walks the answer, authority and
// additional records, aborting through check at the first broken promise. The walk picks the
// member of the record's data by type, and the touch overloads read the bytes behind its pointers.
// The entry point then compares reply-wide facts, the OPT pointer and the response code, with the
// records and with the raw input.
static void check(bool condition) {
  if (!condition) std::abort();
}

// Volatile, so the compiler has to keep the sums and with them the reads in touch, whose results
// nothing else uses.
static volatile unsigned sink;

static void touch(const unsigned char *data, std::size_t length) {
  check(length == 0 || data != nullptr);
  unsigned sum = 0;
  for (std::size_t i = 0; i < length; i++) sum += data[i];
  sink = sink + sum;
}

static void touch(const varo_bytes &b) { touch(b.data, b.length); }

static void touch(const char *name) {
  check(name != nullptr);
  std::size_t length = std::strlen(name);
  check(length <= 2 * 255);
  // Includes the terminator, so an empty name still reads one byte.
  touch(reinterpret_cast<const unsigned char *>(name), length + 1);
}

static void walk(const varo_record &r) {
  touch(r.name);
  touch(r.rdata, r.rdata_length);
  const auto &v = r.data;
  switch (r.type) {
    case 2:
    case 5:
    case 12:
    case 39:
      // Classes 254 and 255 are NONE and ANY, which dynamic updates use on records that may carry
      // no data; the walk therefore expects no name there.
      if (r.dns_class != 254 && r.dns_class != 255) touch(v.name.target);
      break;
    case 15:
      if (r.dns_class != 254 && r.dns_class != 255) touch(v.mx.exchange);
      break;
    case 16:
      for (std::size_t i = 0; i < v.txt.count; i++) touch(v.txt.strings[i]);
      check(v.txt.count == 0 || v.txt.strings);
      break;
    case 6:
      if (r.dns_class != 254 && r.dns_class != 255) touch(v.soa.mname), touch(v.soa.rname);
      break;
    case 33:
      if (r.dns_class == 1) touch(v.srv.target);
      break;
    case 35:
      if (r.dns_class == 1) {
        touch(v.naptr.flags), touch(v.naptr.services), touch(v.naptr.regexp);
        touch(v.naptr.replacement);
      }
      break;
    case 257:
      touch(v.caa.tag), touch(v.caa.value);
      break;
    case 52:
      touch(v.tlsa.data, v.tlsa.length);
      break;
    case 44:
      touch(v.sshfp.fingerprint, v.sshfp.length);
      break;
    case 256:
      touch(v.uri.target);
      break;
    case 64:
    case 65:
      if (r.dns_class != 1) break;
      touch(v.svcb.target);
      for (std::size_t i = 0; i < v.svcb.count; i++) {
        // The test for i == 0 comes first, so i - 1 cannot wrap. Strictly greater also rules out a
        // repeated key.
        check(i == 0 || v.svcb.params[i].key > v.svcb.params[i - 1].key);
        touch(v.svcb.params[i].value, v.svcb.params[i].length);
      }
      break;
    case 43:
      touch(v.ds.digest, v.ds.length);
      break;
    case 48:
      touch(v.dnskey.key, v.dnskey.length);
      break;
    case 46:
      if (r.dns_class != 254 && r.dns_class != 255) touch(v.rrsig.signer);
      touch(v.rrsig.signature, v.rrsig.length);
      break;
    case 47:
      if (r.dns_class != 254 && r.dns_class != 255) touch(v.nsec.next);
      for (std::size_t i = 0; i < v.nsec.count; i++) check(i == 0 || v.nsec.types[i] > v.nsec.types[i - 1]);
      break;
    case 13:
      touch(v.hinfo.cpu), touch(v.hinfo.os);
      break;
    case WIRE_TYPE_OPT: {
      // Recomputes the expected code from the raw options; -1 means no option 15 was seen, and the
      // view has to report the same -1. Once set, the value is never negative, so later options 15
      // are read but not compared.
      int ede = -1;
      for (std::size_t i = 0; i < v.opt.count; i++) {
        const varo_edns_option &o = v.opt.options[i];
        touch(o.data, o.length);
        if (o.code == 15 && ede < 0) {
          // Has to come before the two reads below and before the subtraction, which would wrap
          // for a length under 2.
          check(o.length >= 2);
          // The code is big-endian: bytes 0x01 0x02 give 258. A 5-byte option leaves 3 bytes of
          // text.
          ede = (o.data[0] << 8) | o.data[1];
          check(v.opt.ede_text.length == o.length - 2);
        }
      }
      check(v.opt.ede_code == ede);
      touch(v.opt.ede_text);
      // An OPT record reuses the class field as the payload size and the top TTL byte as the upper
      // response code bits: a TTL of 0x01000000 gives 1.
      check(v.opt.payload == r.dns_class && v.opt.extended_rcode == (r.ttl >> 24));
      break;
    }
    default:
      break;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > WIRE_MESSAGE_MAX) return 0;
  std::uint8_t *message = static_cast<std::uint8_t *>(std::malloc(size ? size : 1));
  std::memcpy(message, data, size);
  // A marker that a failed parse must leave untouched, unlike the pointer reply parser, which has
  // to null its result.
  varo_reply *reply = reinterpret_cast<varo_reply *>(0x1);
  int status = varo_parse_reply(message, static_cast<int>(size), &reply);
  std::free(message);
  if (status != VARO_OK) {
    check(status == VARO_ERR_BAD_RESPONSE);
    check(reply == reinterpret_cast<varo_reply *>(0x1));
    return 0;
  }
  check(size >= WIRE_HEADER_SIZE);
  if (reply->question_name) touch(reply->question_name);
  std::size_t opts = 0;
  for (std::size_t i = 0; i < reply->answer_count; i++) walk(reply->answer[i]), check(reply->answer[i].type != 41);
  for (std::size_t i = 0; i < reply->authority_count; i++)
    walk(reply->authority[i]), check(reply->authority[i].type != 41);
  for (std::size_t i = 0; i < reply->additional_count; i++) {
    walk(reply->additional[i]);
    if (reply->additional[i].type == 41) {
      // A second OPT record in the section fails here, since reply->opt can equal the address of
      // one element only.
      check(reply->opt == &reply->additional[i]);
      opts++;
    }
  }
  check(opts == (reply->opt ? 1u : 0u));
  // The header holds the low four bits of the code and the OPT record the bits above: header 0
  // with extended 1 makes 16. Reading data[3] relies on the size check above.
  check((reply->rcode & 0xF) == (data[3] & 0xF));
  if (reply->opt) check((reply->rcode >> 4) == reply->opt->data.opt.extended_rcode);
  varo_free_reply(reply);
  return 0;
}
