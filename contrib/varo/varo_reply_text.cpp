// Presentation text of parsed records and replies, in the forms kdig (Knot
// DNS 3.2) prints. Record data is read from its bytes with a bounded reader,
// so a record the reply gives no typed view of (a type in another class)
// prints as well; only names come from the view when it has them, since
// those may be compressed. Data that does not fit its type is written in the
// generic form. Nothing here allocates.
#include "wire.h"

#include <algorithm>
#include <climits>

// The public varo_ functions below stay outside the internal namespace.
using namespace varo_internal;

namespace varo_internal {

namespace {

constexpr std::uint16_t TEXT_TYPE_NS = 2;
constexpr std::uint16_t TEXT_TYPE_SOA = 6;
constexpr std::uint16_t TEXT_TYPE_HINFO = 13;
constexpr std::uint16_t TEXT_TYPE_MX = 15;
constexpr std::uint16_t TEXT_TYPE_TXT = 16;
constexpr std::uint16_t TEXT_TYPE_SRV = 33;
constexpr std::uint16_t TEXT_TYPE_NAPTR = 35;
constexpr std::uint16_t TEXT_TYPE_DNAME = 39;
constexpr std::uint16_t TEXT_TYPE_DS = 43;
constexpr std::uint16_t TEXT_TYPE_SSHFP = 44;
constexpr std::uint16_t TEXT_TYPE_RRSIG = 46;
constexpr std::uint16_t TEXT_TYPE_NSEC = 47;
constexpr std::uint16_t TEXT_TYPE_DNSKEY = 48;
constexpr std::uint16_t TEXT_TYPE_TLSA = 52;
constexpr std::uint16_t TEXT_TYPE_SMIMEA = 53;
constexpr std::uint16_t TEXT_TYPE_CDS = 59;
constexpr std::uint16_t TEXT_TYPE_CDNSKEY = 60;
constexpr std::uint16_t TEXT_TYPE_OPENPGPKEY = 61;
constexpr std::uint16_t TEXT_TYPE_SVCB = 64;
constexpr std::uint16_t TEXT_TYPE_HTTPS = 65;
constexpr std::uint16_t TEXT_TYPE_SPF = 99;
constexpr std::uint16_t TEXT_TYPE_URI = 256;
constexpr std::uint16_t TEXT_TYPE_CAA = 257;

constexpr std::uint16_t TEXT_SVC_MANDATORY = 0;
constexpr std::uint16_t TEXT_SVC_ALPN = 1;
constexpr std::uint16_t TEXT_SVC_NO_DEFAULT_ALPN = 2;
constexpr std::uint16_t TEXT_SVC_PORT = 3;
constexpr std::uint16_t TEXT_SVC_IPV4HINT = 4;
constexpr std::uint16_t TEXT_SVC_ECH = 5;
constexpr std::uint16_t TEXT_SVC_IPV6HINT = 6;

constexpr std::uint16_t TEXT_EDNS_NSID = 3;
constexpr std::uint16_t TEXT_EDNS_SUBNET = 8;
constexpr std::uint16_t TEXT_EDNS_EXPIRE = 9;
constexpr std::uint16_t TEXT_EDNS_COOKIE = 10;
constexpr std::uint16_t TEXT_EDNS_PADDING = 12;
constexpr std::uint16_t TEXT_EDNS_EDE = 15;
constexpr std::uint32_t TEXT_EDNS_DO = 0x8000;

// kdig pads an owner to 20 columns, and separates it from the TTL with a tab
// while it is shorter than four tab stops, with a space after that.
constexpr std::size_t TEXT_OWNER_WIDTH = 20;
constexpr std::size_t TEXT_OWNER_TAB_LIMIT = 32;

// The caller's buffer, written as far as it holds (one byte stays for the
// NUL) while length counts the whole text. A form that turns out not to fit
// the data goes back to a mark: what was written past it is written over.
struct text_out {
  char *buffer;
  std::size_t size;
  std::size_t length;

  void put(char c) {
    if (length + 1 < size) buffer[length] = c;
    length++;
  }
  void put(const char *text) {
    while (*text) put(*text++);
  }
  void put(const char *text, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) put(text[i]);
  }
  void number(std::uint64_t value) {
    char digits[20];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (n) put(digits[--n]);
  }
  // value in exactly width digits, zeros first.
  void digits(unsigned value, int width) {
    for (int shift = width - 1; shift >= 0; shift--) {
      unsigned scale = 1;
      for (int i = 0; i < shift; i++) scale *= 10;
      put(static_cast<char>('0' + (value / scale) % 10));
    }
  }
  void finish() {
    if (size) buffer[length < size ? length : size - 1] = '\0';
  }
};

const char HEX_DIGITS[] = "0123456789ABCDEF";
const char HEX_LOWER[] = "0123456789abcdef";

void put_hex(text_out *out, const std::uint8_t *data, std::size_t length) {
  for (std::size_t i = 0; i < length; i++) {
    out->put(HEX_DIGITS[data[i] >> 4]);
    out->put(HEX_DIGITS[data[i] & 0x0F]);
  }
}

void put_base64(text_out *out, const std::uint8_t *data, std::size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < length; i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < length) group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < length) group |= data[i + 2];
    out->put(alphabet[(group >> 18) & 0x3F]);
    out->put(alphabet[(group >> 12) & 0x3F]);
    out->put(i + 1 < length ? alphabet[(group >> 6) & 0x3F] : '=');
    out->put(i + 2 < length ? alphabet[group & 0x3F] : '=');
  }
}

void put_decimal_escape(text_out *out, std::uint8_t c) {
  out->put('\\');
  out->digits(c, 3);
}

// A byte of a character string: quote and backslash escaped, printable ASCII
// as it is, anything else as \DDD.
void put_string_byte(text_out *out, std::uint8_t c) {
  if (c == '"' || c == '\\') {
    out->put('\\');
    out->put(static_cast<char>(c));
  } else if (c >= 0x20 && c < 0x7F) {
    out->put(static_cast<char>(c));
  } else {
    put_decimal_escape(out, c);
  }
}

// A character string in quotes (TXT, HINFO, NAPTR, CAA value, URI target).
void put_quoted(text_out *out, const std::uint8_t *data, std::size_t length) {
  out->put('"');
  for (std::size_t i = 0; i < length; i++) put_string_byte(out, data[i]);
  out->put('"');
}

// A character string kdig quotes only when it holds a space (CAA tag, one
// ALPN identifier); an empty one is nothing at all. In an ALPN identifier a
// comma or backslash is first escaped for the list, then escaped again as
// any backslash is, hence \\, and \\\\.
void put_bare(text_out *out, const std::uint8_t *data, std::size_t length, bool alpn) {
  bool quoted = std::memchr(data, ' ', length) != nullptr;
  if (quoted) out->put('"');
  for (std::size_t i = 0; i < length; i++) {
    if (alpn && (data[i] == ',' || data[i] == '\\')) {
      out->put("\\\\");
      if (data[i] == '\\') out->put("\\\\");
      else out->put(',');
      continue;
    }
    put_string_byte(out, data[i]);
  }
  if (quoted) out->put('"');
}

void put_ipv4(text_out *out, const std::uint8_t *address) {
  for (int i = 0; i < 4; i++) {
    if (i) out->put('.');
    out->number(address[i]);
  }
}

// Lower-case groups without leading zeros; the longest run of two or more
// zero groups (the first of equal ones) as "::"; an IPv4-mapped address with
// its last four bytes dotted.
void put_ipv6(text_out *out, const std::uint8_t *address) {
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(address, mapped, sizeof mapped) == 0) {
    out->put("::ffff:");
    put_ipv4(out, address + 12);
    return;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; i++) groups[i] = static_cast<unsigned>(address[2 * i] << 8 | address[2 * i + 1]);
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out->put("::");
      i += best_length - 1;
      continue;
    }
    if (i && i != best + best_length) out->put(':');
    unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (g >> shift) & 0x0F;
      if (digit || started || shift == 0) {
        out->put(HEX_LOWER[digit]);
        started = true;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Names

// A byte of a label: letters, digits and - _ * / as they are, other
// printable ASCII after a backslash (but #, which would read as the start of
// the generic form), anything else as \DDD.
void put_label_byte(text_out *out, std::uint8_t c) {
  bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '*' || c == '/';
  if (plain) {
    out->put(static_cast<char>(c));
  } else if (c > 0x20 && c < 0x7F && c != '#') {
    out->put('\\');
    out->put(static_cast<char>(c));
  } else {
    put_decimal_escape(out, c);
  }
}

// A name in the view's text (dots and backslashes in labels escaped with a
// backslash, no final dot, "" for the root), absolute. A null name, which no
// parsed reply holds, is taken as the root.
void put_text_name(text_out *out, const char *name) {
  if (!name || !*name) {
    out->put('.');
    return;
  }
  for (const char *p = name; *p; p++) {
    if (*p == '.') {
      out->put('.');
      continue;
    }
    if (*p == '\\' && p[1] != '\0') p++;
    put_label_byte(out, static_cast<std::uint8_t>(*p));
  }
  out->put('.');
}

// Reads an uncompressed name from record data and writes it; false at a
// pointer or a label type other than a plain label.
bool put_data_name(text_out *out, wire_reader *d) {
  std::size_t labels = 0;
  for (;;) {
    std::uint8_t length = d->u8();
    if (d->failed || length > WIRE_LABEL_MAX) return false;
    if (length == 0) break;
    for (std::uint8_t i = 0; i < length; i++) put_label_byte(out, d->u8());
    if (d->failed) return false;
    out->put('.');
    labels++;
  }
  if (labels == 0) out->put('.');
  return true;
}

// Steps over a name in record data, up to its root or its first pointer.
bool skip_data_name(wire_reader *d) {
  for (;;) {
    std::uint8_t length = d->u8();
    if (d->failed) return false;
    if ((length & WIRE_POINTER) == WIRE_POINTER) return d->skip(1);
    if (length > WIRE_LABEL_MAX) return false;
    if (length == 0) return true;
    if (!d->skip(length)) return false;
  }
}

// A name of the record's data: the view's text when the reply has one (the
// data may hold a pointer into the message), else the name as the data holds
// it. Leaves d after the name either way.
bool put_name(text_out *out, wire_reader *d, const char *view) {
  if (view) {
    put_text_name(out, view);
    return skip_data_name(d);
  }
  return put_data_name(out, d);
}

// ---------------------------------------------------------------------------
// Mnemonics

struct mnemonic {
  std::uint16_t code;
  const char *name;
};

// Every type kdig has a name for.
const mnemonic TYPE_NAMES[] = {
    {1, "A"},         {2, "NS"},          {5, "CNAME"},       {6, "SOA"},      {10, "NULL"},
    {12, "PTR"},      {13, "HINFO"},      {14, "MINFO"},      {15, "MX"},      {16, "TXT"},
    {17, "RP"},       {18, "AFSDB"},      {21, "RT"},         {24, "SIG"},     {25, "KEY"},
    {28, "AAAA"},     {29, "LOC"},        {33, "SRV"},        {35, "NAPTR"},   {36, "KX"},
    {37, "CERT"},     {39, "DNAME"},      {41, "OPT"},        {42, "APL"},     {43, "DS"},
    {44, "SSHFP"},    {45, "IPSECKEY"},   {46, "RRSIG"},      {47, "NSEC"},    {48, "DNSKEY"},
    {49, "DHCID"},    {50, "NSEC3"},      {51, "NSEC3PARAM"}, {52, "TLSA"},    {53, "SMIMEA"},
    {59, "CDS"},      {60, "CDNSKEY"},    {61, "OPENPGPKEY"}, {62, "CSYNC"},   {63, "ZONEMD"},
    {64, "SVCB"},     {65, "HTTPS"},      {99, "SPF"},        {104, "NID"},    {105, "L32"},
    {106, "L64"},     {107, "LP"},        {108, "EUI48"},     {109, "EUI64"},  {249, "TKEY"},
    {250, "TSIG"},    {251, "IXFR"},      {252, "AXFR"},      {255, "ANY"},    {256, "URI"},
    {257, "CAA"},
};

const mnemonic CLASS_NAMES[] = {{1, "IN"}, {3, "CH"}, {254, "NONE"}, {255, "ANY"}};

const mnemonic RCODE_NAMES[] = {
    {0, "NOERROR"},   {1, "FORMERR"},  {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {4, "NOTIMPL"},   {5, "REFUSED"},
    {6, "YXDOMAIN"},  {7, "YXRRSET"},  {8, "NXRRSET"},  {9, "NOTAUTH"},  {10, "NOTZONE"},  {16, "BADVERS"},
    {17, "BADKEY"},   {18, "BADTIME"}, {19, "BADMODE"}, {20, "BADNAME"}, {21, "BADALG"},   {22, "BADTRUNC"},
    {23, "BADCOOKIE"},
};

const mnemonic OPCODE_NAMES[] = {{0, "QUERY"}, {1, "IQUERY"}, {2, "STATUS"}, {4, "NOTIFY"}, {5, "UPDATE"}};

const mnemonic SVC_KEY_NAMES[] = {
    {TEXT_SVC_MANDATORY, "mandatory"}, {TEXT_SVC_ALPN, "alpn"},         {TEXT_SVC_NO_DEFAULT_ALPN, "no-default-alpn"},
    {TEXT_SVC_PORT, "port"},           {TEXT_SVC_IPV4HINT, "ipv4hint"}, {TEXT_SVC_ECH, "ech"},
    {TEXT_SVC_IPV6HINT, "ipv6hint"},
};

const mnemonic EDE_NAMES[] = {
    {0, "Other"},
    {1, "Unsupported DNSKEY Algorithm"},
    {2, "Unsupported DS Digest Type"},
    {3, "Stale Answer"},
    {4, "Forged Answer"},
    {5, "DNSSEC Indeterminate"},
    {6, "DNSSEC Bogus"},
    {7, "Signature Expired"},
    {8, "Signature Not Yet Valid"},
    {9, "DNSKEY Missing"},
    {10, "RRSIGs Missing"},
    {11, "No Zone Key Bit Set"},
    {12, "NSEC Missing"},
    {13, "Cached Error"},
    {14, "Not Ready"},
    {15, "Blocked"},
    {16, "Censored"},
    {17, "Filtered"},
    {18, "Prohibited"},
    {19, "Stale NXDOMAIN Answer"},
    {20, "Not Authoritative"},
    {21, "Not Supported"},
    {22, "No Reachable Authority"},
    {23, "Network Error"},
    {24, "Invalid Data"},
    {25, "Signature Expired before Valid"},
    {26, "Too Early"},
    {27, "Unsupported NSEC3 Iterations Value"},
    {28, "Unable to conform to policy"},
    {29, "Synthesized"},
};

template <std::size_t N>
const char *find_name(const mnemonic (&table)[N], unsigned code) {
  for (const mnemonic &m : table)
    if (m.code == code) return m.name;
  return nullptr;
}

// A name from the table, or the prefix and the number.
template <std::size_t N>
void put_mnemonic(text_out *out, const mnemonic (&table)[N], unsigned code, const char *prefix) {
  if (const char *name = find_name(table, code)) {
    out->put(name);
    return;
  }
  out->put(prefix);
  out->number(code);
}

void put_type(text_out *out, std::uint16_t type) { put_mnemonic(out, TYPE_NAMES, type, "TYPE"); }
void put_class(text_out *out, std::uint16_t rclass) { put_mnemonic(out, CLASS_NAMES, rclass, "CLASS"); }
void put_rcode(text_out *out, int rcode) { put_mnemonic(out, RCODE_NAMES, static_cast<unsigned>(rcode), "RCODE "); }

// ---------------------------------------------------------------------------
// Record data

// YYYYMMDDHHmmSS in UTC of seconds since 1970. kdig reads the 32-bit value
// against the current date, which gives the same text for every time before
// 2^31 seconds from now; read as it stands, the text does not depend on when
// it is written.
void put_time(text_out *out, std::uint32_t seconds) {
  std::uint32_t days = seconds / 86400, rest = seconds % 86400;
  // Days to a civil date, with years counted from March so that the leap
  // day falls at the end.
  std::uint32_t z = days + 719468;
  std::uint32_t era = z / 146097;
  std::uint32_t doe = z - era * 146097;
  std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::uint32_t mp = (5 * doy + 2) / 153;
  std::uint32_t day = doy - (153 * mp + 2) / 5 + 1;
  std::uint32_t month = mp < 10 ? mp + 3 : mp - 9;
  std::uint32_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out->digits(year, 4);
  out->digits(month, 2);
  out->digits(day, 2);
  out->digits(rest / 3600, 2);
  out->digits(rest / 60 % 60, 2);
  out->digits(rest % 60, 2);
}

// Record data in the generic form: "\# length hex".
void put_generic(text_out *out, const std::uint8_t *data, std::size_t length) {
  out->put("\\# ");
  out->number(length);
  if (length) out->put(' ');
  put_hex(out, data, length);
}

// The rest of d as it is, advanced to the end.
void take_rest(wire_reader *d, const std::uint8_t **data, std::size_t *length) {
  *length = d->left();
  *data = d->here();
  d->skip(*length);
}

bool put_string(text_out *out, wire_reader *d) {
  std::uint8_t length = d->u8();
  const std::uint8_t *data = d->here();
  if (!d->skip(length)) return false;
  put_quoted(out, data, length);
  return true;
}

// One SvcParam value in its key's form; false when the value does not fit
// the key, which the caller then writes in the generic key form.
bool put_svc_value(text_out *out, std::uint16_t key, const std::uint8_t *value, std::size_t length) {
  switch (key) {
    case TEXT_SVC_MANDATORY:
      if (length % 2) return false;
      for (std::size_t i = 0; i < length; i += 2) {
        if (i) out->put(',');
        unsigned k = static_cast<unsigned>(value[i] << 8 | value[i + 1]);
        put_mnemonic(out, SVC_KEY_NAMES, k, "key");
      }
      return true;
    case TEXT_SVC_ALPN: {
      for (std::size_t i = 0; i < length; i += 1 + value[i])
        if (1 + static_cast<std::size_t>(value[i]) > length - i) return false;
      for (std::size_t i = 0; i < length; i += 1 + value[i]) {
        if (i) out->put(',');
        put_bare(out, value + i + 1, value[i], true);
      }
      return true;
    }
    case TEXT_SVC_PORT:
      if (length != 2) return false;
      out->number(static_cast<unsigned>(value[0] << 8 | value[1]));
      return true;
    case TEXT_SVC_IPV4HINT:
      if (length % WIRE_ADDRESS4_SIZE) return false;
      for (std::size_t i = 0; i < length; i += WIRE_ADDRESS4_SIZE) {
        if (i) out->put(',');
        put_ipv4(out, value + i);
      }
      return true;
    case TEXT_SVC_ECH:
      put_base64(out, value, length);
      return true;
    case TEXT_SVC_IPV6HINT:
      if (length % WIRE_ADDRESS6_SIZE) return false;
      for (std::size_t i = 0; i < length; i += WIRE_ADDRESS6_SIZE) {
        if (i) out->put(',');
        put_ipv6(out, value + i);
      }
      return true;
    default:
      return false;
  }
}

// key=value, or the key alone for an empty value. A value that does not fit
// its key is written as an unknown key's, so that nothing is lost.
void put_svc_param(text_out *out, std::uint16_t key, const std::uint8_t *value, std::size_t length) {
  const char *name = find_name(SVC_KEY_NAMES, key);
  if (name && length == 0) {
    out->put(name);
    return;
  }
  if (name && key != TEXT_SVC_NO_DEFAULT_ALPN) {
    std::size_t mark = out->length;
    out->put(name);
    out->put('=');
    if (put_svc_value(out, key, value, length)) return;
    out->length = mark;
  }
  out->put("key");
  out->number(key);
  if (length == 0) return;
  out->put('=');
  put_quoted(out, value, length);
}

// The type bitmap of an NSEC record: windows of 1 to 32 bytes.
bool put_type_bitmap(text_out *out, wire_reader *d) {
  bool first = true;
  while (d->left() > 0) {
    unsigned window = d->u8();
    std::size_t length = d->u8();
    if (d->failed || length == 0 || length > 32 || d->left() < length) return false;
    for (std::size_t i = 0; i < length; i++) {
      std::uint8_t bits = d->u8();
      for (unsigned bit = 0; bit < 8; bit++) {
        if (!(bits & (0x80u >> bit))) continue;
        if (!first) out->put(' ');
        first = false;
        put_type(out, static_cast<std::uint16_t>(window << 8 | (i * 8 + bit)));
      }
    }
  }
  return true;
}

// The data of rec in its type's form, read from d (exactly its bytes); false
// when the data does not fit the type, or the type has no form here.
bool put_typed_data(text_out *out, const varo_record *rec, wire_reader *d) {
  const auto &v = rec->data;
  const std::uint8_t *rest;
  std::size_t rest_length;
  switch (rec->type) {
    case WIRE_TYPE_A:
      if (d->left() != WIRE_ADDRESS4_SIZE) return false;
      put_ipv4(out, d->here());
      d->skip(WIRE_ADDRESS4_SIZE);
      break;
    case WIRE_TYPE_AAAA:
      if (d->left() != WIRE_ADDRESS6_SIZE) return false;
      put_ipv6(out, d->here());
      d->skip(WIRE_ADDRESS6_SIZE);
      break;
    case TEXT_TYPE_NS:
    case WIRE_TYPE_CNAME:
    case WIRE_TYPE_PTR:
    case TEXT_TYPE_DNAME:
      if (!put_name(out, d, v.name.target)) return false;
      break;
    case TEXT_TYPE_MX:
      out->number(d->u16());
      out->put(' ');
      if (d->failed || !put_name(out, d, v.mx.exchange)) return false;
      break;
    case TEXT_TYPE_SOA:
      if (!put_name(out, d, v.soa.mname)) return false;
      out->put(' ');
      if (!put_name(out, d, v.soa.rname)) return false;
      for (int i = 0; i < 5; i++) {
        out->put(' ');
        out->number(d->u32());
      }
      break;
    case TEXT_TYPE_TXT:
    case TEXT_TYPE_SPF:
      if (d->left() == 0) return false;  // a TXT record holds at least one string
      for (bool first = true; d->left() > 0; first = false) {
        if (!first) out->put(' ');
        if (!put_string(out, d)) return false;
      }
      break;
    case TEXT_TYPE_HINFO:
      if (!put_string(out, d)) return false;
      out->put(' ');
      if (!put_string(out, d)) return false;
      break;
    case TEXT_TYPE_SRV:
      for (int i = 0; i < 3; i++) {
        out->number(d->u16());
        out->put(' ');
      }
      if (d->failed || !put_name(out, d, v.srv.target)) return false;
      break;
    case TEXT_TYPE_NAPTR:
      out->number(d->u16());
      out->put(' ');
      out->number(d->u16());
      for (int i = 0; i < 3; i++) {
        out->put(' ');
        if (!put_string(out, d)) return false;
      }
      out->put(' ');
      if (!put_name(out, d, v.naptr.replacement)) return false;
      break;
    case TEXT_TYPE_CAA: {
      out->number(d->u8());
      out->put(' ');
      std::uint8_t tag_length = d->u8();
      const std::uint8_t *tag = d->here();
      if (!d->skip(tag_length)) return false;
      put_bare(out, tag, tag_length, false);
      out->put(' ');
      take_rest(d, &rest, &rest_length);
      put_quoted(out, rest, rest_length);
      out->put(' ');  // kdig ends a CAA record with a space
      break;
    }
    case TEXT_TYPE_DS:
    case TEXT_TYPE_CDS:
      out->number(d->u16());  // key tag, algorithm, digest type, digest
      out->put(' ');
      out->number(d->u8());
      out->put(' ');
      out->number(d->u8());
      out->put(' ');
      if (d->failed) return false;
      take_rest(d, &rest, &rest_length);
      put_hex(out, rest, rest_length);
      break;
    case TEXT_TYPE_TLSA:
    case TEXT_TYPE_SMIMEA:
    case TEXT_TYPE_SSHFP: {
      int fields = rec->type == TEXT_TYPE_SSHFP ? 2 : 3;  // one-byte fields ahead of the hex data
      for (int i = 0; i < fields; i++) {
        out->number(d->u8());
        out->put(' ');
      }
      if (d->failed) return false;
      take_rest(d, &rest, &rest_length);
      put_hex(out, rest, rest_length);
      break;
    }
    case TEXT_TYPE_DNSKEY:
    case TEXT_TYPE_CDNSKEY:
      out->number(d->u16());
      out->put(' ');
      out->number(d->u8());
      out->put(' ');
      out->number(d->u8());
      out->put(' ');
      if (d->failed) return false;
      take_rest(d, &rest, &rest_length);
      put_base64(out, rest, rest_length);
      break;
    case TEXT_TYPE_OPENPGPKEY:
      take_rest(d, &rest, &rest_length);
      put_base64(out, rest, rest_length);
      break;
    case TEXT_TYPE_RRSIG: {
      put_type(out, d->u16());
      out->put(' ');
      out->number(d->u8());
      out->put(' ');
      out->number(d->u8());
      out->put(' ');
      out->number(d->u32());
      out->put(' ');
      put_time(out, d->u32());
      out->put(' ');
      put_time(out, d->u32());
      out->put(' ');
      out->number(d->u16());
      out->put(' ');
      if (d->failed || !put_name(out, d, v.rrsig.signer)) return false;
      out->put(' ');
      take_rest(d, &rest, &rest_length);
      put_base64(out, rest, rest_length);
      break;
    }
    case TEXT_TYPE_NSEC:
      if (!put_name(out, d, v.nsec.next)) return false;
      out->put(' ');
      if (!put_type_bitmap(out, d)) return false;
      break;
    case TEXT_TYPE_URI:
      out->number(d->u16());
      out->put(' ');
      out->number(d->u16());
      out->put(' ');
      if (d->failed) return false;
      take_rest(d, &rest, &rest_length);
      put_quoted(out, rest, rest_length);
      out->put(' ');  // kdig ends a URI record with a space
      break;
    case TEXT_TYPE_SVCB:
    case TEXT_TYPE_HTTPS:
      out->number(d->u16());
      out->put(' ');
      if (d->failed || !put_name(out, d, v.svcb.target)) return false;
      while (d->left() > 0) {
        std::uint16_t key = d->u16();
        std::uint16_t length = d->u16();
        const std::uint8_t *value = d->here();
        if (!d->skip(length)) return false;
        out->put(' ');
        put_svc_param(out, key, value, length);
      }
      break;
    default:
      return false;
  }
  return !d->failed && d->left() == 0;
}

void put_record_data(text_out *out, const varo_record *rec) {
  const std::uint8_t *data = rec->rdata;
  std::size_t length = data ? rec->rdata_length : 0;
  static const std::uint8_t none = 0;
  wire_reader d(data ? data : &none, length);
  std::size_t mark = out->length;
  if (put_typed_data(out, rec, &d)) return;
  out->length = mark;
  put_generic(out, data, length);
}

// ---------------------------------------------------------------------------
// The whole reply

// An owner and the separator after it, as kdig lines them up.
void put_owner(text_out *out, const char *name) {
  std::size_t start = out->length;
  put_text_name(out, name);
  std::size_t width = out->length - start;
  for (std::size_t i = width; i < TEXT_OWNER_WIDTH; i++) out->put(' ');
  out->put(width < TEXT_OWNER_TAB_LIMIT ? '\t' : ' ');
}

void put_record_line(text_out *out, const varo_record *rec) {
  put_owner(out, rec->name);
  out->number(rec->ttl);
  out->put('\t');
  put_class(out, rec->dns_class);
  out->put('\t');
  put_type(out, rec->type);
  out->put('\t');
  put_record_data(out, rec);
  out->put('\n');
}

// A section with its heading and a blank line after it; nothing when it has
// no record to show.
void put_section(text_out *out, const char *heading, const varo_record *records, std::size_t count,
                 const varo_record *skip) {
  bool any = false;
  for (std::size_t i = 0; i < count; i++) {
    if (&records[i] == skip) continue;
    if (!any) {
      out->put(";; ");
      out->put(heading);
      out->put(" SECTION:\n");
      any = true;
    }
    put_record_line(out, &records[i]);
  }
  if (any) out->put('\n');
}

// EXPIRE's seconds as kdig spells them out: "1 hour 1 second".
void put_duration(text_out *out, std::uint32_t seconds) {
  static const struct {
    std::uint32_t seconds;
    const char *unit;
  } units[] = {{604800, "week"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  bool first = true;
  for (const auto &u : units) {
    std::uint32_t n = seconds / u.seconds;
    seconds %= u.seconds;
    if (n == 0) continue;
    if (!first) out->put(' ');
    first = false;
    out->number(n);
    out->put(' ');
    out->put(u.unit);
    if (n != 1) out->put('s');
  }
}

// The subnet as address/source/scope, the address cut to its source prefix;
// nothing when the family, a prefix or the address length is out of range.
void put_client_subnet(text_out *out, const std::uint8_t *data, std::size_t length) {
  if (length < 4) return;
  unsigned family = static_cast<unsigned>(data[0] << 8 | data[1]);
  unsigned source = data[2], scope = data[3];
  std::size_t size = family == 1 ? WIRE_ADDRESS4_SIZE : family == 2 ? WIRE_ADDRESS6_SIZE : 0;
  if (size == 0 || source > size * 8 || scope > size * 8 || length - 4 < (source + 7) / 8) return;
  std::uint8_t address[WIRE_ADDRESS6_SIZE] = {};
  std::memcpy(address, data + 4, std::min(length - 4, size));
  for (std::size_t bit = source; bit < size * 8; bit++) address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  if (family == 1) put_ipv4(out, address);
  else put_ipv6(out, address);
  out->put('/');
  out->number(source);
  out->put('/');
  out->number(scope);
}

void put_edns_option(text_out *out, std::uint16_t code, const std::uint8_t *data, std::size_t length) {
  switch (code) {
    case TEXT_EDNS_NSID: {
      out->put(";; NSID: ");
      put_hex(out, data, length);
      bool printable = length > 0;
      for (std::size_t i = 0; i < length; i++) printable = printable && data[i] >= 0x20 && data[i] < 0x7F;
      if (printable) {
        out->put(" \"");
        out->put(reinterpret_cast<const char *>(data), length);
        out->put('"');
      }
      break;
    }
    case TEXT_EDNS_SUBNET:
      out->put(";; CLIENT-SUBNET: ");
      put_client_subnet(out, data, length);
      break;
    case TEXT_EDNS_EXPIRE:
      out->put(";; EXPIRE: ");
      if (length == 0) {
        out->put("(empty)");
      } else if (length != 4) {
        out->put("(malformed)");
      } else {
        std::uint32_t seconds = static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
                                static_cast<std::uint32_t>(data[2]) << 8 | data[3];
        out->number(seconds);
        if (seconds) {
          out->put(" (");
          put_duration(out, seconds);
          out->put(')');
        }
      }
      break;
    case TEXT_EDNS_COOKIE:
      out->put(";; COOKIE: ");
      put_hex(out, data, length);
      break;
    case TEXT_EDNS_PADDING:
      out->put(";; PADDING: ");
      out->number(length);
      out->put(" B");
      break;
    case TEXT_EDNS_EDE: {
      out->put(";; EDE: ");
      if (length < 2) {
        out->put("(malformed)");
        break;
      }
      unsigned info = static_cast<unsigned>(data[0] << 8 | data[1]);
      out->number(info);
      out->put(" (");
      const char *name = find_name(EDE_NAMES, info);
      out->put(name ? name : "Unknown code");
      out->put(')');
      if (length > 2) {
        // The text as it came, up to a NUL as kdig shows it.
        const std::uint8_t *text = data + 2;
        const void *nul = std::memchr(text, 0, length - 2);
        std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - text) : length - 2;
        out->put(": '");
        out->put(reinterpret_cast<const char *>(text), n);
        out->put('\'');
      }
      break;
    }
    default:
      out->put(";; Option (");
      out->number(code);
      out->put("): ");
      put_hex(out, data, length);
      break;
  }
  out->put('\n');
}

// The OPT record's header and each option. Options that do not fill the
// data exactly, which a parsed reply never holds, end the list.
void put_edns(text_out *out, const varo_reply *reply, const varo_record *opt) {
  std::uint8_t extended = static_cast<std::uint8_t>(opt->ttl >> 24);
  out->put(";; EDNS PSEUDOSECTION:\n;; Version: ");
  out->number((opt->ttl >> 16) & 0xFF);
  out->put("; flags: ");
  if (opt->ttl & TEXT_EDNS_DO) out->put("do");
  out->put("; UDP size: ");
  out->number(opt->dns_class);
  out->put(" B; ext-rcode: ");
  if (extended) put_rcode(out, reply->rcode);
  else put_rcode(out, 0);
  out->put('\n');
  static const std::uint8_t none = 0;
  wire_reader d(opt->rdata ? opt->rdata : &none, opt->rdata ? opt->rdata_length : 0);
  while (d.left() >= 4) {
    std::uint16_t code = d.u16();
    std::uint16_t length = d.u16();
    const std::uint8_t *data = d.here();
    if (!d.skip(length)) break;
    put_edns_option(out, code, data, length);
  }
  out->put('\n');
}

void put_reply(text_out *out, const varo_reply *reply) {
  out->put(";; ->>HEADER<<- opcode: ");
  put_mnemonic(out, OPCODE_NAMES, static_cast<unsigned>(reply->opcode), "OPCODE ");
  out->put("; status: ");
  put_rcode(out, reply->rcode);
  out->put("; id: ");
  out->number(reply->id);
  out->put("\n;; Flags: ");
  const struct {
    int set;
    const char *name;
  } flags[] = {{reply->qr, "qr"}, {reply->aa, "aa"}, {reply->tc, "tc"}, {reply->rd, "rd"},
               {reply->ra, "ra"}, {reply->ad, "ad"}, {reply->cd, "cd"}};
  bool first = true;
  for (const auto &f : flags) {
    if (!f.set) continue;
    if (!first) out->put(' ');
    first = false;
    out->put(f.name);
  }
  out->put("; QUERY: ");
  out->number(reply->question_name ? 1 : 0);
  out->put("; ANSWER: ");
  out->number(reply->answer_count);
  out->put("; AUTHORITY: ");
  out->number(reply->authority_count);
  out->put("; ADDITIONAL: ");
  out->number(reply->additional_count);
  out->put("\n\n");

  if (reply->opt) put_edns(out, reply, reply->opt);
  if (reply->question_name) {
    out->put(";; QUESTION SECTION:\n;; ");
    put_owner(out, reply->question_name);
    out->put('\t');
    put_class(out, reply->question_class);
    out->put('\t');
    put_type(out, reply->question_type);
    out->put("\n\n");
  }
  put_section(out, "ANSWER", reply->answer, reply->answer_count, nullptr);
  put_section(out, "AUTHORITY", reply->authority, reply->authority_count, nullptr);
  put_section(out, "ADDITIONAL", reply->additional, reply->additional_count, reply->opt);
}

// The whole length as the C API's int; past INT_MAX, which no message of
// 65535 bytes reaches, the same -1 as for a null argument.
int text_result(text_out *out) {
  out->finish();
  return out->length > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(out->length);
}

}  // namespace

}  // namespace varo_internal

int varo_record_text(const varo_record *record, char *buffer, size_t size) {
  if (!record) return -1;
  text_out out = {buffer, buffer ? size : 0, 0};
  put_record_data(&out, record);
  return text_result(&out);
}

int varo_reply_text(const varo_reply *reply, char *buffer, size_t size) {
  if (!reply) return -1;
  text_out out = {buffer, buffer ? size : 0, 0};
  put_reply(&out, reply);
  return text_result(&out);
}
