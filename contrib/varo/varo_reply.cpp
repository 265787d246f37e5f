// The parsed reply: the header, the question and every record with a typed
// view of its data, in one block. A sizing run over the message counts the
// block, a filling run writes it; both run the same code, so the filling run
// uses exactly what the sizing run counted, and a message the sizing run
// refuses is never allocated for. Every read of message bytes goes through a
// wire_reader bounded by the bytes given (a record's data by its own end).
#include "wire.h"

using namespace varo_internal;

namespace varo_internal {

namespace {

// Types with a typed view, and the classes that decide it.
constexpr std::uint16_t RR_TYPE_NS = 2;
constexpr std::uint16_t RR_TYPE_SOA = 6;
constexpr std::uint16_t RR_TYPE_HINFO = 13;
constexpr std::uint16_t RR_TYPE_MX = 15;
constexpr std::uint16_t RR_TYPE_TXT = 16;
constexpr std::uint16_t RR_TYPE_SRV = 33;
constexpr std::uint16_t RR_TYPE_NAPTR = 35;
constexpr std::uint16_t RR_TYPE_DNAME = 39;
constexpr std::uint16_t RR_TYPE_DS = 43;
constexpr std::uint16_t RR_TYPE_SSHFP = 44;
constexpr std::uint16_t RR_TYPE_RRSIG = 46;
constexpr std::uint16_t RR_TYPE_NSEC = 47;
constexpr std::uint16_t RR_TYPE_DNSKEY = 48;
constexpr std::uint16_t RR_TYPE_TLSA = 52;
constexpr std::uint16_t RR_TYPE_SVCB = 64;
constexpr std::uint16_t RR_TYPE_HTTPS = 65;
constexpr std::uint16_t RR_TYPE_URI = 256;
constexpr std::uint16_t RR_TYPE_CAA = 257;
constexpr std::uint16_t RR_CLASS_NONE = 254;
constexpr std::uint16_t RR_CLASS_ANY = 255;

constexpr std::uint16_t RR_EDNS_EDE = 15;       // Extended DNS Error
constexpr std::uint32_t RR_EDNS_DO = 0x8000;    // in the TTL field
constexpr std::uint8_t RR_FLAG_AD = 0x20;       // second flag byte
constexpr std::uint8_t RR_FLAG_CD = 0x10;       // second flag byte
constexpr std::size_t RR_NSEC_WINDOW_MAX = 32;  // bitmap bytes of one window

// A name takes at most 255 bytes, so at most 127 labels; a pointer before
// each label and one to the root are all an encoder writes. The cap ends a
// loop of pointers alone, the byte limit a loop through labels, each walk
// after a few hundred steps whatever the message.
constexpr std::size_t RR_NAME_MAX = 255;
constexpr std::size_t NAME_POINTERS_MAX = RR_NAME_MAX / 2 + 1;
// The text of such a name: every label byte escaped, a dot after each label.
constexpr std::size_t NAME_TEXT_MAX = 2 * RR_NAME_MAX;

static_assert(alignof(varo_record) <= alignof(std::max_align_t), "the block is aligned for its records");

// The block being sized (base null) or filled: consecutive pieces, each
// aligned for its type. The sizing run only counts.
struct reply_block {
  std::uint8_t *base;
  std::size_t used;

  template <typename T>
  T *take(std::size_t count) {
    used = (used + alignof(T) - 1) & ~(alignof(T) - 1);
    T *piece = base ? reinterpret_cast<T *>(base + used) : nullptr;
    used += count * sizeof(T);
    return piece;
  }
};

// A name read whole at offset: a name that is a pointer to that offset alone
// has the same text and one pointer more, so it shares the text instead of
// walking again (the owners of a set of records, mostly).
struct name_seen {
  std::size_t offset;
  const char *text;
  std::size_t length;
  std::size_t pointers;
};

constexpr std::size_t NAMES_SEEN = 16;

// One run over the message. The block holds a copy of the message, and every
// byte view points into it; while sizing, the copy and every piece are null
// and each record is written to a scratch record instead. Both runs see the
// same names in the same order, so they share the same ones.
struct reply_run {
  const std::uint8_t *message;
  std::size_t length;
  reply_block block;
  const std::uint8_t *copy;
  const varo_record *opt;  // in the block; while sizing, the scratch record
  bool opt_seen;
  std::uint8_t extended_rcode;
  name_seen seen[NAMES_SEEN];
  std::size_t seen_next;

  const unsigned char *bytes_at(std::size_t offset) const { return copy ? copy + offset : nullptr; }

  const name_seen *find_name(std::size_t offset) const {
    for (const name_seen &n : seen) {
      if (n.text && n.offset == offset) return &n;
    }
    return nullptr;
  }
  void remember_name(std::size_t offset, const char *text, std::size_t text_length, std::size_t pointers) {
    if (!copy) text = "";  // while sizing only the offsets count
    seen[seen_next] = {offset, text, text_length, pointers};
    seen_next = (seen_next + 1) % NAMES_SEEN;
  }
};

enum reply_section { SECTION_ANSWER, SECTION_AUTHORITY, SECTION_ADDITIONAL };

// Reads the name at r's position and leaves r after it; r's length bounds
// the bytes the name takes there, a pointer may lead anywhere in the
// message. The text (as varo_expand_domain_name writes it) goes into the
// block; *text_length is its length, 0 for the root alone. False when the
// name is malformed: cut off, a label length of 64 or more (no label type we
// read), a zero byte in a label (text could not carry it), over 255 bytes,
// a pointer at or past the message length or too many pointers, or any
// pointer where compressed is false.
bool read_name(reply_run *run, wire_reader *r, bool compressed, const char **text, std::size_t *text_length) {
  const std::size_t start = r->position;
  wire_reader at = *r;
  std::uint8_t first = at.u8();
  std::size_t target = (static_cast<std::size_t>(first & 0x3F) << 8) | at.u8();
  if (compressed && !at.failed && (first & WIRE_POINTER) == WIRE_POINTER) {
    const name_seen *seen = run->find_name(target);
    if (seen && seen->pointers < NAME_POINTERS_MAX) {
      r->position = at.position;
      *text = run->copy ? seen->text : nullptr;
      *text_length = seen->length;
      return true;
    }
  }
  char buffer[NAME_TEXT_MAX + 1];
  char *out = run->copy ? buffer : nullptr;
  at = *r;
  bool jumped = false;
  std::size_t encoded = 0, n = 0, pointers = 0;
  for (;;) {
    std::uint8_t byte = at.u8();
    if (at.failed) return false;
    if ((byte & WIRE_POINTER) == WIRE_POINTER) {
      std::uint8_t low = at.u8();
      std::size_t target = (static_cast<std::size_t>(byte & 0x3F) << 8) | low;
      if (at.failed || !compressed || target >= run->length || ++pointers > NAME_POINTERS_MAX) return false;
      if (!jumped) r->position = at.position;
      jumped = true;
      at = wire_reader(run->message, run->length, target);
      continue;
    }
    if (byte > WIRE_LABEL_MAX) return false;
    encoded += 1u + byte;
    if (encoded > RR_NAME_MAX) return false;
    if (byte == 0) break;
    if (at.left() < byte) return false;
    for (std::size_t i = 0; i < byte; i++) {
      std::uint8_t c = at.u8();
      if (c == 0) return false;
      if (c == '.' || c == '\\') {
        if (out) out[n] = '\\';
        n++;
      }
      if (out) out[n] = static_cast<char>(c);
      n++;
    }
    if (out) out[n] = '.';
    n++;
  }
  if (!jumped) r->position = at.position;
  std::size_t length = n ? n - 1 : 0;  // without the last dot
  char *piece = run->block.take<char>(length + 1);
  if (piece) {
    std::memcpy(piece, buffer, length);
    piece[length] = '\0';
  }
  run->remember_name(start, piece, length, pointers);
  if ((first & WIRE_POINTER) == WIRE_POINTER) run->remember_name(target, piece, length, pointers - 1);
  *text = piece;
  *text_length = length;
  return true;
}

bool read_name(reply_run *run, wire_reader *r, bool compressed, const char **text) {
  std::size_t length;
  return read_name(run, r, compressed, text, &length);
}

// A length byte and that many bytes, viewed in the copy.
bool read_string(const reply_run *run, wire_reader *d, varo_bytes *out) {
  std::size_t length = d->u8();
  std::size_t at = d->position;
  if (!d->skip(length)) return false;
  out->data = run->bytes_at(at);
  out->length = length;
  return true;
}

// The rest of the record's data, viewed in the copy.
void read_rest(const reply_run *run, wire_reader *d, const unsigned char **data, std::size_t *length) {
  *length = d->left();
  *data = run->bytes_at(d->position);
  d->skip(*length);
}

bool read_txt(reply_run *run, wire_reader *d, varo_record *rec) {
  std::size_t start = d->position, count = 0;
  varo_bytes ignored;
  while (d->left() > 0) {
    if (!read_string(run, d, &ignored)) return false;
    count++;
  }
  varo_bytes *strings = count ? run->block.take<varo_bytes>(count) : nullptr;
  if (strings) {
    d->position = start;
    for (std::size_t i = 0; i < count; i++) read_string(run, d, &strings[i]);
  }
  rec->data.txt.strings = strings;
  rec->data.txt.count = count;
  return true;
}

// Parameters in strictly ascending key order, as the format requires.
bool read_svcb(reply_run *run, wire_reader *d, varo_record *rec) {
  rec->data.svcb.priority = d->u16();
  if (d->failed || !read_name(run, d, false, &rec->data.svcb.target)) return false;
  std::size_t start = d->position, count = 0;
  long previous = -1;
  while (d->left() > 0) {
    std::uint16_t key = d->u16();
    std::uint16_t length = d->u16();
    if (!d->skip(length) || key <= previous) return false;
    previous = key;
    count++;
  }
  varo_svc_param *params = count ? run->block.take<varo_svc_param>(count) : nullptr;
  if (params) {
    d->position = start;
    for (std::size_t i = 0; i < count; i++) {
      params[i].key = d->u16();
      params[i].length = d->u16();
      params[i].value = run->bytes_at(d->position);
      d->skip(params[i].length);
    }
  }
  rec->data.svcb.params = params;
  rec->data.svcb.count = count;
  return true;
}

// The type bitmap: windows in ascending order, each of 1 to 32 bytes, so the
// types come out in ascending order.
bool read_nsec(reply_run *run, wire_reader *d, varo_record *rec) {
  if (!read_name(run, d, false, &rec->data.nsec.next)) return false;
  std::size_t start = d->position, count = 0;
  int previous = -1;
  while (d->left() > 0) {
    int window = d->u8();
    std::size_t length = d->u8();
    if (d->failed || window <= previous || length == 0 || length > RR_NSEC_WINDOW_MAX || d->left() < length)
      return false;
    previous = window;
    for (std::size_t i = 0; i < length; i++) {
      for (std::uint8_t bits = d->u8(); bits; bits = static_cast<std::uint8_t>(bits & (bits - 1))) count++;
    }
  }
  std::uint16_t *types = count ? run->block.take<std::uint16_t>(count) : nullptr;
  if (types) {
    d->position = start;
    std::size_t n = 0;
    while (d->left() > 0) {
      unsigned window = d->u8();
      std::size_t length = d->u8();
      for (std::size_t i = 0; i < length; i++) {
        std::uint8_t bits = d->u8();
        for (unsigned bit = 0; bit < 8; bit++) {
          if (bits & (0x80u >> bit)) types[n++] = static_cast<std::uint16_t>(window << 8 | (i * 8 + bit));
        }
      }
    }
  }
  rec->data.nsec.types = types;
  rec->data.nsec.count = count;
  return true;
}

// Options fill the data exactly; the first Extended DNS Error gives its code
// and text (it holds at least the code).
bool read_opt(reply_run *run, wire_reader *d, varo_record *rec) {
  auto &opt = rec->data.opt;
  opt.payload = rec->dns_class;
  opt.extended_rcode = static_cast<std::uint8_t>(rec->ttl >> 24);
  opt.version = static_cast<std::uint8_t>(rec->ttl >> 16);
  opt.dnssec_ok = (rec->ttl & RR_EDNS_DO) != 0;
  opt.ede_code = -1;
  std::size_t start = d->position, count = 0;
  while (d->left() > 0) {
    std::uint16_t code = d->u16();
    std::uint16_t length = d->u16();
    std::size_t at = d->position;
    if (!d->skip(length)) return false;
    if (code == RR_EDNS_EDE) {
      if (length < 2) return false;
      if (opt.ede_code < 0) {
        wire_reader ede(run->message, at + length, at);
        opt.ede_code = ede.u16();
        read_rest(run, &ede, &opt.ede_text.data, &opt.ede_text.length);
      }
    }
    count++;
  }
  varo_edns_option *options = count ? run->block.take<varo_edns_option>(count) : nullptr;
  if (options) {
    d->position = start;
    for (std::size_t i = 0; i < count; i++) {
      options[i].code = d->u16();
      options[i].length = d->u16();
      options[i].data = run->bytes_at(d->position);
      d->skip(options[i].length);
    }
  }
  opt.options = options;
  opt.count = count;
  return true;
}

// Which records get a typed view: the types defined for IN alone in IN
// only, the others in any class but the meta-classes of updates, which carry
// no data of a type. Any other record has its data as it came.
bool typed(std::uint16_t type, std::uint16_t rclass) {
  switch (type) {
    case WIRE_TYPE_A:
    case WIRE_TYPE_AAAA:
    case RR_TYPE_SRV:
    case RR_TYPE_NAPTR:
    case RR_TYPE_SVCB:
    case RR_TYPE_HTTPS:
      return rclass == WIRE_CLASS_IN;
    case RR_TYPE_NS:
    case WIRE_TYPE_CNAME:
    case RR_TYPE_SOA:
    case WIRE_TYPE_PTR:
    case RR_TYPE_HINFO:
    case RR_TYPE_MX:
    case RR_TYPE_TXT:
    case RR_TYPE_DNAME:
    case RR_TYPE_DS:
    case RR_TYPE_SSHFP:
    case RR_TYPE_RRSIG:
    case RR_TYPE_NSEC:
    case RR_TYPE_DNSKEY:
    case RR_TYPE_TLSA:
    case RR_TYPE_URI:
    case RR_TYPE_CAA:
      return rclass != RR_CLASS_ANY && rclass != RR_CLASS_NONE;
    default:
      return false;
  }
}

// Decodes the data of rec (type, class and ttl set) from d, a reader over
// exactly its bytes. Names the type's format lets be compressed may point
// anywhere in the message; the others must not point at all. False when the
// data does not fit the type; any byte left over is a misfit too.
bool read_data(reply_run *run, wire_reader *d, varo_record *rec) {
  auto &v = rec->data;
  switch (rec->type) {
    case WIRE_TYPE_A:
      d->copy(v.a.address, sizeof v.a.address);
      break;
    case WIRE_TYPE_AAAA:
      d->copy(v.aaaa.address, sizeof v.aaaa.address);
      break;
    case RR_TYPE_NS:
    case WIRE_TYPE_CNAME:
    case WIRE_TYPE_PTR:
      if (!read_name(run, d, true, &v.name.target)) return false;
      break;
    case RR_TYPE_DNAME:
      if (!read_name(run, d, false, &v.name.target)) return false;
      break;
    case RR_TYPE_MX:
      v.mx.preference = d->u16();
      if (d->failed || !read_name(run, d, true, &v.mx.exchange)) return false;
      break;
    case RR_TYPE_TXT:
      if (!read_txt(run, d, rec)) return false;
      break;
    case RR_TYPE_SOA:
      if (!read_name(run, d, true, &v.soa.mname) || !read_name(run, d, true, &v.soa.rname)) return false;
      v.soa.serial = d->u32();
      v.soa.refresh = d->u32();
      v.soa.retry = d->u32();
      v.soa.expire = d->u32();
      v.soa.minimum = d->u32();
      break;
    case RR_TYPE_SRV:
      v.srv.priority = d->u16();
      v.srv.weight = d->u16();
      v.srv.port = d->u16();
      if (d->failed || !read_name(run, d, false, &v.srv.target)) return false;
      break;
    case RR_TYPE_NAPTR:
      v.naptr.order = d->u16();
      v.naptr.preference = d->u16();
      if (d->failed || !read_string(run, d, &v.naptr.flags) || !read_string(run, d, &v.naptr.services) ||
          !read_string(run, d, &v.naptr.regexp) || !read_name(run, d, false, &v.naptr.replacement))
        return false;
      break;
    case RR_TYPE_CAA:
      v.caa.flags = d->u8();
      if (!read_string(run, d, &v.caa.tag) || v.caa.tag.length == 0) return false;
      read_rest(run, d, &v.caa.value.data, &v.caa.value.length);
      break;
    case RR_TYPE_TLSA:
      v.tlsa.usage = d->u8();
      v.tlsa.selector = d->u8();
      v.tlsa.matching_type = d->u8();
      read_rest(run, d, &v.tlsa.data, &v.tlsa.length);
      break;
    case RR_TYPE_SSHFP:
      v.sshfp.algorithm = d->u8();
      v.sshfp.fingerprint_type = d->u8();
      read_rest(run, d, &v.sshfp.fingerprint, &v.sshfp.length);
      break;
    case RR_TYPE_URI:
      v.uri.priority = d->u16();
      v.uri.weight = d->u16();
      if (d->left() == 0) return false;  // the target is never empty
      read_rest(run, d, &v.uri.target.data, &v.uri.target.length);
      break;
    case RR_TYPE_SVCB:
    case RR_TYPE_HTTPS:
      if (!read_svcb(run, d, rec)) return false;
      break;
    case RR_TYPE_DS:
      v.ds.key_tag = d->u16();
      v.ds.algorithm = d->u8();
      v.ds.digest_type = d->u8();
      read_rest(run, d, &v.ds.digest, &v.ds.length);
      break;
    case RR_TYPE_DNSKEY:
      v.dnskey.flags = d->u16();
      v.dnskey.protocol = d->u8();
      v.dnskey.algorithm = d->u8();
      read_rest(run, d, &v.dnskey.key, &v.dnskey.length);
      break;
    case RR_TYPE_RRSIG:
      v.rrsig.type_covered = d->u16();
      v.rrsig.algorithm = d->u8();
      v.rrsig.labels = d->u8();
      v.rrsig.original_ttl = d->u32();
      v.rrsig.expiration = d->u32();
      v.rrsig.inception = d->u32();
      v.rrsig.key_tag = d->u16();
      if (d->failed || !read_name(run, d, false, &v.rrsig.signer)) return false;
      read_rest(run, d, &v.rrsig.signature, &v.rrsig.length);
      break;
    case RR_TYPE_NSEC:
      if (!read_nsec(run, d, rec)) return false;
      break;
    case RR_TYPE_HINFO:
      if (!read_string(run, d, &v.hinfo.cpu) || !read_string(run, d, &v.hinfo.os)) return false;
      break;
    case WIRE_TYPE_OPT:
      if (!read_opt(run, d, rec)) return false;
      break;
    default:
      break;
  }
  return !d->failed && d->left() == 0;
}

// Reads one record at r's position into rec and leaves r after it. An OPT
// record is the one of the message, in the additional section, owned by the
// root; every other type is judged by its data alone.
bool read_record(reply_run *run, wire_reader *r, reply_section section, varo_record *rec) {
  std::memset(rec, 0, sizeof *rec);
  std::size_t owner_length;
  if (!read_name(run, r, true, &rec->name, &owner_length)) return false;
  rec->type = r->u16();
  rec->dns_class = r->u16();
  rec->ttl = r->u32();
  std::size_t length = r->u16();
  std::size_t start = r->position;
  if (!r->skip(length)) return false;
  rec->rdata = run->bytes_at(start);
  rec->rdata_length = length;
  if (rec->type == WIRE_TYPE_OPT) {
    if (section != SECTION_ADDITIONAL || run->opt_seen || owner_length != 0) return false;
    run->opt_seen = true;
    run->opt = rec;
    run->extended_rcode = static_cast<std::uint8_t>(rec->ttl >> 24);
  } else if (!typed(rec->type, rec->dns_class)) {
    return true;
  }
  wire_reader d(run->message, start + length, start);
  return read_data(run, &d, rec);
}

// Reads a section of count records, taking their array from the block.
bool read_section(reply_run *run, wire_reader *r, reply_section section, std::size_t count,
                  const varo_record **records) {
  varo_record *array = count ? run->block.take<varo_record>(count) : nullptr;
  varo_record scratch;
  for (std::size_t i = 0; i < count; i++) {
    if (!read_record(run, r, section, array ? &array[i] : &scratch)) return false;
  }
  *records = array;
  return true;
}

// One run: sizes the block when run->block.base is null, fills it otherwise.
// Trailing bytes after the last record are no part of any record, and left.
bool read_reply(reply_run *run) {
  const std::uint8_t *m = run->message;
  varo_reply *reply = run->block.take<varo_reply>(1);
  std::uint8_t *copy = run->block.take<std::uint8_t>(run->length);
  varo_reply scratch;
  varo_reply *out = reply ? reply : &scratch;
  std::memset(out, 0, sizeof *out);
  if (copy) std::memcpy(copy, m, run->length);
  run->copy = copy;

  out->id = wire_id(m);
  out->qr = wire_qr(m);
  out->opcode = wire_opcode(m);
  out->aa = wire_aa(m);
  out->tc = wire_tc(m);
  out->rd = wire_rd(m);
  out->ra = wire_ra(m);
  out->ad = (m[WIRE_OFFSET_FLAGS2] & RR_FLAG_AD) != 0;
  out->cd = (m[WIRE_OFFSET_FLAGS2] & RR_FLAG_CD) != 0;

  // The view has room for one question; more would be a view of part.
  wire_reader r(m, run->length, WIRE_HEADER_SIZE);
  std::size_t questions = wire_qdcount(m);
  if (questions > 1) return false;
  if (questions == 1) {
    if (!read_name(run, &r, true, &out->question_name)) return false;
    out->question_type = r.u16();
    out->question_class = r.u16();
    if (r.failed) return false;
  }
  out->answer_count = wire_ancount(m);
  out->authority_count = wire_nscount(m);
  out->additional_count = wire_arcount(m);
  if (!read_section(run, &r, SECTION_ANSWER, out->answer_count, &out->answer) ||
      !read_section(run, &r, SECTION_AUTHORITY, out->authority_count, &out->authority) ||
      !read_section(run, &r, SECTION_ADDITIONAL, out->additional_count, &out->additional))
    return false;
  out->rcode = wire_rcode(m);
  if (run->opt_seen) {
    out->opt = run->opt;
    out->rcode |= run->extended_rcode << 4;
  }
  return true;
}

}  // namespace

}  // namespace varo_internal

int varo_parse_reply(const unsigned char *message, int length, varo_reply **reply) {
  if (!message || !reply || length < static_cast<int>(WIRE_HEADER_SIZE)) return VARO_ERR_BAD_RESPONSE;
  reply_run sizing = {message, static_cast<std::size_t>(length), {nullptr, 0}, nullptr, nullptr, false, 0, {}, 0};
  if (!read_reply(&sizing)) return VARO_ERR_BAD_RESPONSE;

  mem_owner<std::uint8_t> block(static_cast<std::uint8_t *>(mem_alloc(sizing.block.used)));
  if (!block.get()) return VARO_ERR_NO_MEMORY;
  reply_run filling = {message, sizing.length, {block.get(), 0}, nullptr, nullptr, false, 0, {}, 0};
  if (!read_reply(&filling) || filling.block.used != sizing.block.used)
    return VARO_ERR_BAD_RESPONSE;  // cannot happen: both runs read the same bytes

  // Nothing can fail from here on.
  *reply = reinterpret_cast<varo_reply *>(block.release());
  return VARO_OK;
}

void varo_free_reply(varo_reply *reply) { mem_free(reply); }
