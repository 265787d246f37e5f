#!/usr/bin/python3
"""Writes replies.txt: DNS messages built with dnspython, each with the view
varo_parse_reply must give of it, read back from dnspython's own parse of
the message bytes (dns.message.from_wire, one record per set), never by
running varo.

Every message is encoded record by record with dnspython's encoders, the
names compressed (in messages that compress) only where the record's format
allows it: owners, the question, and the names inside NS, CNAME, PTR, MX and
SOA data. The rdata column is the bytes dnspython's encoder wrote for the
record. What varo adds to dnspython's reading, worked out here:

  - names come out in varo's text form: labels joined by dots, a backslash
    before each dot and backslash inside a label, every other byte as it is,
    "" for the root; a name holding a zero byte is malformed;
  - the typed view exists for A, AAAA, SRV, NAPTR, SVCB and HTTPS in class
    IN, and for NS, CNAME, SOA, PTR, HINFO, MX, TXT, DNAME, DS, SSHFP, RRSIG,
    NSEC, DNSKEY, TLSA, URI and CAA in every class but ANY and NONE; OPT
    always; every other record has its rdata alone;
  - a compression pointer inside SRV or NAPTR data is malformed (dnspython
    reads it; its encoder writes one when handed a compression table);
  - the EDNS Extended DNS Error is the first option 15.

Messages dnspython refuses, each a record whose data does not fit its type
or an OPT record out of place, are written with status BAD_RESPONSE; the
generator checks that dnspython does refuse each.

Run with Debian's interpreter (python3-dnspython):
    /usr/bin/python3 tests/data/gen_replies.py > tests/data/replies.txt

Format: a case is a block of lines, fields separated by one space.
    case <row> <status> <message hex>
    header <id> <qr> <opcode> <aa> <tc> <rd> <ra> <ad> <cd> <rcode>
    question <name> <type> <class>            or: question -
    <an|ns|ar> <owner> <type> <class> <ttl> <rdata> <view...>
    opt <index in the additional section>     or: opt -
    end
A name is '=' and the hex of its text ('=' alone for the root); bytes are
'x' and their hex ('x' alone when empty); numbers are decimal. The view by
type (a record without one has '-'):
    A          dotted quad
    AAAA       the 16 bytes as bytes
    NS CNAME DNAME PTR   target
    MX         preference exchange
    TXT        count, then each string
    SOA        mname rname serial refresh retry expire minimum
    SRV        priority weight port target
    NAPTR      order preference flags services regexp replacement
    CAA        flags tag value
    TLSA       usage selector matching_type data
    SSHFP      algorithm fingerprint_type fingerprint
    URI        priority weight target
    SVCB HTTPS priority target count, then key value for each parameter
    DS         key_tag algorithm digest_type digest
    DNSKEY     flags protocol algorithm key
    RRSIG      type_covered algorithm labels original_ttl expiration
               inception key_tag signer signature
    NSEC       next count, then each type
    HINFO      cpu os
    OPT        payload extended_rcode version dnssec_ok count, then code
               data for each option, then 'ede' code text (-1 and 'x' when
               there is none)
A case with a status other than OK has no lines between its case and end
lines. Lines starting with '#' are comments.
"""

import io
import random
import struct
import sys

import dns.edns
import dns.flags
import dns.ipv6
import dns.message
import dns.name
import dns.opcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.CAA
import dns.rdtypes.ANY.CNAME
import dns.rdtypes.ANY.DNAME
import dns.rdtypes.ANY.DNSKEY
import dns.rdtypes.ANY.DS
import dns.rdtypes.ANY.HINFO
import dns.rdtypes.ANY.MX
import dns.rdtypes.ANY.NS
import dns.rdtypes.ANY.OPT
import dns.rdtypes.ANY.PTR
import dns.rdtypes.ANY.RRSIG
import dns.rdtypes.ANY.SOA
import dns.rdtypes.ANY.SSHFP
import dns.rdtypes.ANY.TLSA
import dns.rdtypes.ANY.TXT
import dns.rdtypes.ANY.URI
import dns.rdtypes.CH.A
import dns.rdtypes.IN.A
import dns.rdtypes.IN.AAAA
import dns.rdtypes.IN.NAPTR
import dns.rdtypes.IN.SRV

T = dns.rdatatype
IN = dns.rdataclass.IN
CH = dns.rdataclass.CH
HS = dns.rdataclass.HS

rng = random.Random(20270114)

COMPRESSIBLE = {T.NS, T.CNAME, T.PTR, T.MX, T.SOA}
IN_ONLY = {T.A, T.AAAA, T.SRV, T.NAPTR, T.SVCB, T.HTTPS}
ANY_CLASS = {T.NS, T.CNAME, T.SOA, T.PTR, T.HINFO, T.MX, T.TXT, T.DNAME, T.DS, T.SSHFP, T.RRSIG, T.NSEC,
             T.DNSKEY, T.TLSA, T.URI, T.CAA}
META_CLASSES = {dns.rdataclass.ANY, dns.rdataclass.NONE}

# ---------------------------------------------------------------------------
# Names and bytes


def plain_label():
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
    n = rng.choice([1, 2, 3, 5, 8, 12]) if rng.random() < 0.95 else 63
    return "".join(rng.choice(alphabet) for _ in range(n)).encode()


def odd_label():
    # Dots, backslashes, non-printing and high bytes inside one label.
    pool = [b".", b"\\", b"\x01", b"\x1f", b"\x7f", b"\x80", b"\xff", b" ", b"a", b"B", b"\""]
    return b"".join(rng.choice(pool) for _ in range(rng.randint(1, 6)))


ZONES = [dns.name.from_text(z) for z in ("example.com.", "example.net.", "Example.ORG.", "test.")]


def make_name(odd=0.15, root=0.03):
    """A name under one of a few zones, so that compression finds suffixes."""
    if rng.random() < root:
        return dns.name.root
    base = rng.choice(ZONES)
    labels = [odd_label() if rng.random() < odd else plain_label() for _ in range(rng.randint(0, 3))]
    name = dns.name.Name(labels + list(base.labels))
    if len(name.to_wire()) > 255:
        return base
    return name


def with_zero_byte(name):
    return dns.name.Name([b"a\x00b"] + list(name.labels))


def varo_text(name):
    out = []
    for label in name.labels:
        if label == b"":
            continue
        assert b"\x00" not in label
        out.append(label.replace(b"\\", b"\\\\").replace(b".", b"\\."))
    return b".".join(out)


def random_bytes(low, high):
    return bytes(rng.randint(0, 255) for _ in range(rng.randint(low, high)))


def address4():
    return "%d.%d.%d.%d" % tuple(rng.randint(0, 255) for _ in range(4))


def address6():
    groups = [rng.randint(0, 0xFFFF) if rng.random() < 0.6 else 0 for _ in range(8)]
    return dns.ipv6.inet_ntoa(struct.pack("!8H", *groups))


def u16():
    return rng.randint(0, 0xFFFF)


def u32():
    return rng.randint(0, 0xFFFFFFFF)


# ---------------------------------------------------------------------------
# Record data by type, each from dnspython's constructors or text parser


def svcb_params():
    parts = []
    if rng.random() < 0.3:
        parts.append("mandatory=alpn")
        parts.append('alpn="%s"' % rng.choice(["h2", "h2,h3", "h3,http/1.1"]))
    elif rng.random() < 0.6:
        parts.append('alpn="%s"' % rng.choice(["h2", "h2,h3", "dot"]))
        if rng.random() < 0.4:
            parts.append("no-default-alpn")
    if rng.random() < 0.5:
        parts.append("port=%d" % u16())
    if rng.random() < 0.5:
        parts.append("ipv4hint=" + ",".join(address4() for _ in range(rng.randint(1, 3))))
    if rng.random() < 0.3:
        parts.append("ech=AEn+DQBFKwAgACABWIHUGj4u+PIggYXcR5JF0gYk3dCRioBW8uJq9H4mKAAIAAEAAQABAANAEnB1YmxpYy50"
                     "bHMtZWNoLmRldgAA")
    if rng.random() < 0.4:
        parts.append("ipv6hint=" + ",".join(address6() for _ in range(rng.randint(1, 2))))
    if rng.random() < 0.3:
        key = rng.randint(8, 65534)
        parts.append("key%d=%s" % (key, "".join(rng.choice("abcdef0123") for _ in range(rng.randint(1, 6)))))
    return " ".join(parts)


def nsec_types():
    pool = [1, 2, 5, 6, 12, 13, 15, 16, 28, 33, 35, 43, 46, 47, 48, 52, 64, 65, 99, 256, 257, 1234, 32768, 32769,
            65280, 65534, 65535]
    chosen = sorted(set(rng.sample(pool, rng.randint(1, 8))))
    return " ".join(dns.rdatatype.to_text(t) for t in chosen)


def edns_options():
    options = []
    for _ in range(rng.randint(0, 4)):
        kind = rng.choice(["ecs", "ede", "cookie", "padding", "other"])
        if kind == "ecs":
            options.append(dns.edns.ECSOption(address4(), rng.choice([0, 8, 16, 24, 32]), 0))
        elif kind == "ede":
            text = rng.choice([None, "", "blocked", "filtered by policy", "zone expired \u2013 stale", "\u00e9"])
            options.append(dns.edns.EDEOption(rng.choice([0, 3, 6, 9, 15, 18, 22, 24, 49152]), text))
        elif kind == "cookie":
            options.append(dns.edns.GenericOption(10, random_bytes(8, 8) + random_bytes(0, 32)))
        elif kind == "padding":
            options.append(dns.edns.GenericOption(12, bytes(rng.randint(0, 40))))
        else:
            options.append(dns.edns.GenericOption(rng.choice([3, 5, 11, 13, 65001]), random_bytes(0, 12)))
    return options


def rdata_of(rdtype, rdclass=IN):
    """Good data of the type, made the way dnspython makes it."""
    if rdtype == T.A:
        if rdclass == CH:
            return dns.rdtypes.CH.A.A(CH, T.A, make_name(), u16())
        return dns.rdtypes.IN.A.A(IN, T.A, address4())
    if rdtype == T.AAAA:
        return dns.rdtypes.IN.AAAA.AAAA(IN, T.AAAA, address6())
    if rdtype == T.NS:
        return dns.rdtypes.ANY.NS.NS(rdclass, rdtype, make_name())
    if rdtype == T.CNAME:
        return dns.rdtypes.ANY.CNAME.CNAME(rdclass, rdtype, make_name())
    if rdtype == T.DNAME:
        return dns.rdtypes.ANY.DNAME.DNAME(rdclass, rdtype, make_name())
    if rdtype == T.PTR:
        return dns.rdtypes.ANY.PTR.PTR(rdclass, rdtype, make_name())
    if rdtype == T.MX:
        return dns.rdtypes.ANY.MX.MX(rdclass, rdtype, u16(), make_name())
    if rdtype == T.TXT:
        return dns.rdtypes.ANY.TXT.TXT(rdclass, rdtype, [random_bytes(0, rng.choice([3, 20, 255]))
                                                         for _ in range(rng.randint(1, 4))])
    if rdtype == T.SOA:
        return dns.rdtypes.ANY.SOA.SOA(rdclass, rdtype, make_name(), make_name(), u32(), u32(), u32(), u32(), u32())
    if rdtype == T.SRV:
        return dns.rdtypes.IN.SRV.SRV(IN, rdtype, u16(), u16(), u16(), make_name())
    if rdtype == T.NAPTR:
        return dns.rdtypes.IN.NAPTR.NAPTR(IN, rdtype, u16(), u16(), rng.choice([b"", b"S", b"U", b"a"]),
                                          rng.choice([b"", b"SIP+D2U", b"E2U+sip"]),
                                          rng.choice([b"", b"!^.*$!sip:info@example.com!", random_bytes(0, 30)]),
                                          make_name())
    if rdtype == T.CAA:
        return dns.rdtypes.ANY.CAA.CAA(rdclass, rdtype, rng.choice([0, 128]),
                                       rng.choice([b"issue", b"issuewild", b"iodef", b"x" * 15]),
                                       rng.choice([b"", b"ca.example.net", b"mailto:a@example.com",
                                                   random_bytes(0, 40)]))
    if rdtype == T.TLSA:
        return dns.rdtypes.ANY.TLSA.TLSA(rdclass, rdtype, rng.randint(0, 3), rng.randint(0, 1), rng.randint(0, 2),
                                         random_bytes(0, 64))
    if rdtype == T.SSHFP:
        return dns.rdtypes.ANY.SSHFP.SSHFP(rdclass, rdtype, rng.randint(1, 4), rng.randint(1, 2), random_bytes(0, 32))
    if rdtype == T.URI:
        return dns.rdtypes.ANY.URI.URI(rdclass, rdtype, u16(), u16(),
                                       rng.choice([b"ftp://ftp1.example.com/public", b"x", random_bytes(1, 50)]))
    if rdtype in (T.SVCB, T.HTTPS):
        priority = 0 if rng.random() < 0.2 else rng.randint(1, 0xFFFF)
        target = make_name(root=0.2)
        text = "%d %s" % (priority, target.to_text())
        if priority:
            text += " " + svcb_params()
        return dns.rdata.from_text(IN, rdtype, text)
    if rdtype == T.DS:
        digest_type, size = rng.choice([(1, 20), (2, 32), (4, 48), (7, rng.randint(0, 40))])
        return dns.rdtypes.ANY.DS.DS(rdclass, rdtype, u16(), rng.choice([8, 13, 15]), digest_type,
                                     random_bytes(size, size))
    if rdtype == T.DNSKEY:
        return dns.rdtypes.ANY.DNSKEY.DNSKEY(rdclass, rdtype, rng.choice([256, 257, 0]), 3, rng.choice([8, 13, 15]),
                                             random_bytes(0, 132))
    if rdtype == T.RRSIG:
        return dns.rdtypes.ANY.RRSIG.RRSIG(rdclass, rdtype, rng.choice([1, 28, 15, 47, 65535]),
                                           rng.choice([8, 13, 15]), rng.randint(0, 8), u32(), u32(), u32(), u16(),
                                           make_name(), random_bytes(0, 96))
    if rdtype == T.NSEC:
        return dns.rdata.from_text(rdclass, rdtype, "%s %s" % (make_name().to_text(), nsec_types()))
    if rdtype == T.HINFO:
        return dns.rdtypes.ANY.HINFO.HINFO(rdclass, rdtype, random_bytes(0, 12),
                                           rng.choice([b"", b"Linux", random_bytes(0, 9)]))
    if rdtype == T.LOC:
        return dns.rdata.from_text(rdclass, rdtype, "60 9 0.000 N 24 39 0.000 E 10.00m 20.00m 2000.00m 20.00m")
    if rdtype == T.SPF:
        return dns.rdata.from_text(rdclass, rdtype, '"v=spf1 -all"')
    return dns.rdata.GenericRdata(rdclass, rdtype, random_bytes(0, 20))


# ---------------------------------------------------------------------------
# Messages


class Record:
    def __init__(self, owner, rdata, ttl=None, rdclass=None, compress=None):
        self.owner = owner
        self.rdata = rdata
        self.ttl = rng.randint(0, 0x7FFFFFFF) if ttl is None else ttl
        self.rdclass = rdata.rdclass if rdclass is None else rdclass
        # None: compress when the type allows it and the message compresses.
        self.compress = compress


def opt_record(payload, ext_rcode, version, do, options):
    ttl = (ext_rcode << 24) | (version << 16) | (0x8000 if do else 0) | rng.choice([0, 0, 0x0001, 0x4000])
    return Record(dns.name.root, dns.rdtypes.ANY.OPT.OPT(payload, T.OPT, options), ttl=ttl, rdclass=payload)


def render(flags, question, sections, compress=True, message_id=None):
    """The wire bytes, and the rdata dnspython's encoder wrote for each record."""
    f = io.BytesIO()
    counts = [1 if question else 0] + [len(s) for s in sections]
    f.write(struct.pack("!HHHHHH", u16() if message_id is None else message_id, flags, *counts))
    table = {} if compress else None
    if question:
        qname, qtype, qclass = question
        qname.to_wire(f, table)
        f.write(struct.pack("!HH", qtype, qclass))
    written = []
    for section in sections:
        for rr in section:
            rr.owner.to_wire(f, table)
            f.write(struct.pack("!HHIH", rr.rdata.rdtype, rr.rdclass, rr.ttl, 0))
            start = f.tell()
            allowed = rr.compress if rr.compress is not None else rr.rdata.rdtype in COMPRESSIBLE
            rr.rdata.to_wire(f, table if allowed else None, None)
            end = f.tell()
            f.seek(start - 2)
            f.write(struct.pack("!H", end - start))
            f.seek(end)
            written.append(f.getvalue()[start:end])
    return f.getvalue(), written


def random_flags(rcode=None):
    flags = dns.flags.QR
    for bit, chance in ((dns.flags.AA, 0.5), (dns.flags.TC, 0.1), (dns.flags.RD, 0.8), (dns.flags.RA, 0.8),
                        (dns.flags.AD, 0.3), (dns.flags.CD, 0.2)):
        if rng.random() < chance:
            flags |= bit
    if rng.random() < 0.1:
        flags &= ~dns.flags.QR
    opcode = rng.choice([0] * 8 + [1, 2, 4])  # not UPDATE, whose sections dnspython names otherwise
    flags |= opcode << 11
    flags |= rng.choice([0, 0, 0, 1, 2, 3, 5]) if rcode is None else rcode
    return flags


# ---------------------------------------------------------------------------
# The view, from dnspython's parse


def name_token(name):
    return "=" + varo_text(name).hex()


def bytes_token(data):
    return "x" + data.hex()


def param_wire(value):
    if value is None:
        return b""
    f = io.BytesIO()
    value.to_wire(f, None)
    return f.getvalue()


def typed_view(rdclass, rd):
    t = rd.rdtype
    if t == T.OPT:
        raise AssertionError("OPT has its own view")
    if t in IN_ONLY:
        if rdclass != IN:
            return ["-"]
    elif t not in ANY_CLASS or rdclass in META_CLASSES:
        return ["-"]
    if t == T.A:
        return [rd.address]
    if t == T.AAAA:
        return [bytes_token(dns.ipv6.inet_aton(rd.address))]
    if t in (T.NS, T.CNAME, T.DNAME, T.PTR):
        return [name_token(rd.target)]
    if t == T.MX:
        return [str(rd.preference), name_token(rd.exchange)]
    if t == T.TXT:
        return [str(len(rd.strings))] + [bytes_token(s) for s in rd.strings]
    if t == T.SOA:
        return [name_token(rd.mname), name_token(rd.rname)] + [str(v) for v in (rd.serial, rd.refresh, rd.retry,
                                                                                rd.expire, rd.minimum)]
    if t == T.SRV:
        return [str(rd.priority), str(rd.weight), str(rd.port), name_token(rd.target)]
    if t == T.NAPTR:
        return [str(rd.order), str(rd.preference), bytes_token(rd.flags), bytes_token(rd.service),
                bytes_token(rd.regexp), name_token(rd.replacement)]
    if t == T.CAA:
        return [str(rd.flags), bytes_token(rd.tag), bytes_token(rd.value)]
    if t == T.TLSA:
        return [str(rd.usage), str(rd.selector), str(rd.mtype), bytes_token(rd.cert)]
    if t == T.SSHFP:
        return [str(rd.algorithm), str(rd.fp_type), bytes_token(rd.fingerprint)]
    if t == T.URI:
        return [str(rd.priority), str(rd.weight), bytes_token(rd.target)]
    if t in (T.SVCB, T.HTTPS):
        out = [str(rd.priority), name_token(rd.target), str(len(rd.params))]
        for key in sorted(rd.params):
            out += [str(int(key)), bytes_token(param_wire(rd.params[key]))]
        return out
    if t == T.DS:
        return [str(rd.key_tag), str(rd.algorithm), str(rd.digest_type), bytes_token(rd.digest)]
    if t == T.DNSKEY:
        return [str(rd.flags), str(rd.protocol), str(rd.algorithm), bytes_token(rd.key)]
    if t == T.RRSIG:
        return [str(v) for v in (rd.type_covered, rd.algorithm, rd.labels, rd.original_ttl, rd.expiration,
                                 rd.inception, rd.key_tag)] + [name_token(rd.signer), bytes_token(rd.signature)]
    if t == T.NSEC:
        # The types as dnspython's text lists them.
        types = [dns.rdatatype.from_text(word) for word in rd.to_text().split()[1:]]
        return [name_token(rd.next), str(len(types))] + [str(x) for x in types]
    if t == T.HINFO:
        return [bytes_token(rd.cpu), bytes_token(rd.os)]
    raise AssertionError("no view for type %d" % t)


def opt_view(message):
    rd = message.opt[0]
    out = [str(message.payload), str((message.ednsflags >> 24) & 0xFF), str(message.edns),
           "1" if message.ednsflags & dns.flags.DO else "0", str(len(rd.options))]
    ede = None
    for option in rd.options:
        out += [str(int(option.otype)), bytes_token(option.to_wire())]
        if ede is None and isinstance(option, dns.edns.EDEOption):
            ede = option
    if ede is None:
        out += ["ede", "-1", "x"]
    else:
        out += ["ede", str(int(ede.code)), bytes_token((ede.text or "").encode("utf8"))]
    return out


def view_lines(wire, written, opt_index):
    """The expected lines of an OK case, from dnspython's parse of wire."""
    m = dns.message.from_wire(wire, one_rr_per_rrset=True)
    lines = ["header %d %d %d %d %d %d %d %d %d %d" % (
        m.id, 1 if m.flags & dns.flags.QR else 0, dns.opcode.from_flags(m.flags),
        1 if m.flags & dns.flags.AA else 0, 1 if m.flags & dns.flags.TC else 0,
        1 if m.flags & dns.flags.RD else 0, 1 if m.flags & dns.flags.RA else 0,
        1 if m.flags & dns.flags.AD else 0, 1 if m.flags & dns.flags.CD else 0, int(m.rcode()))]
    if m.question:
        q = m.question[0]
        lines.append("question %s %d %d" % (name_token(q.name), q.rdtype, q.rdclass))
    else:
        lines.append("question -")
    rdata = iter(written)
    additional = list(m.additional)
    if opt_index is not None:
        additional.insert(opt_index, None)
    for tag, section in (("an", m.answer), ("ns", m.authority), ("ar", additional)):
        for rrset in section:
            data = next(rdata)
            if rrset is None:
                opt = m.opt
                lines.append(" ".join([tag, name_token(opt.name), str(T.OPT), str(m.payload), str(opt.ttl),
                                       bytes_token(data)] + opt_view(m)))
                continue
            assert len(rrset) == 1
            rd = rrset[0]
            lines.append(" ".join([tag, name_token(rrset.name), str(rrset.rdtype), str(rrset.rdclass),
                                   str(rrset.ttl), bytes_token(data)] + typed_view(rrset.rdclass, rd)))
    lines.append("opt %s" % ("-" if opt_index is None else opt_index))
    return lines


def refused_by_dnspython(wire):
    try:
        dns.message.from_wire(wire, one_rr_per_rrset=True)
    except Exception:  # any refusal: FormError, BadEDNS, ValueError from a constructor
        return True
    return False


# ---------------------------------------------------------------------------
# Cases

out = []


def emit(row, status, wire, lines=()):
    out.append("case %s %s %s" % (row, status, wire.hex()))
    out.extend(lines)
    out.append("end")


def good(row, flags, question, sections, compress=True, opt_index=None):
    wire, written = render(flags, question, sections, compress)
    emit(row, "OK", wire, view_lines(wire, written, opt_index))
    return wire


def refused(row, flags, question, sections, compress=True):
    wire, _ = render(flags, question, sections, compress)
    assert refused_by_dnspython(wire), row
    emit(row, "BAD_RESPONSE", wire)


def by_rule(row, wire, status="BAD_RESPONSE"):
    emit(row, status, wire)


def owner_for(zone_names):
    # Owners repeat, in other case now and then, so compression has work.
    if zone_names and rng.random() < 0.6:
        name = rng.choice(zone_names)
    else:
        name = make_name()
        zone_names.append(name)
    return name


TYPES = [T.A, T.AAAA, T.NS, T.CNAME, T.DNAME, T.PTR, T.MX, T.TXT, T.SOA, T.SRV, T.NAPTR, T.CAA, T.TLSA, T.SSHFP,
         T.URI, T.SVCB, T.HTTPS, T.DS, T.DNSKEY, T.RRSIG, T.NSEC, T.HINFO]
UNTYPED = [T.LOC, T.SPF, 65280, 65534, 1234]


def with_opt(additional, ext_rcode=0):
    index = rng.randint(0, len(additional))
    payload = rng.choice([512, 1232, 4096, 65535, 100])
    additional.insert(index, opt_record(payload, ext_rcode, rng.choice([0, 0, 0, 1]), rng.random() < 0.5,
                                        edns_options()))
    return index


def main():
    out.append("# Generated by tests/data/gen_replies.py with dnspython; do not edit.")
    # Each type alone, several records each, compressed and not, some with an
    # OPT record among the additional ones.
    for rdtype in TYPES:
        for i in range(8):
            names = []
            qname = owner_for(names)
            answers = [Record(owner_for(names), rdata_of(rdtype)) for _ in range(rng.randint(1, 4))]
            authority = []
            if rng.random() < 0.3:
                authority.append(Record(rng.choice(ZONES), rdata_of(T.SOA)))
            additional = []
            if rng.random() < 0.3:
                additional.append(Record(owner_for(names), rdata_of(T.A)))
            opt_index = with_opt(additional) if i % 2 == 0 else None
            good("%s-%d" % (dns.rdatatype.to_text(rdtype), i), random_flags(), (qname, rdtype, IN),
                 [answers, authority, additional], compress=i % 4 != 3, opt_index=opt_index)

    # Mixed messages: every section, other classes, types without a view, an
    # extended rcode, and now and then no question.
    for i in range(40):
        names = []
        qname = owner_for(names)
        sections = [[], [], []]
        for _ in range(rng.randint(1, 14)):
            section = rng.choice([0, 0, 1, 2])
            roll = rng.random()
            if roll < 0.12:
                rdtype = rng.choice(UNTYPED)
                rd = rdata_of(rdtype)
            elif roll < 0.2:
                rdtype = rng.choice([T.A, T.TXT, T.PTR, T.NS, T.SRV, T.AAAA])
                rdclass = rng.choice([CH, HS])
                if rdtype == T.A and rdclass == CH:
                    rd = rdata_of(T.A, CH)
                elif rdtype in (T.TXT, T.PTR, T.NS):
                    rd = rdata_of(rdtype, rdclass)
                else:
                    rd = dns.rdata.GenericRdata(rdclass, rdtype, random_bytes(0, 18))
            else:
                rd = rdata_of(rng.choice(TYPES))
            sections[section].append(Record(owner_for(names), rd))
        ext_rcode = rng.choice([0, 0, 1, 2, 255])
        opt_index = with_opt(sections[2], ext_rcode) if i % 3 != 2 else None
        question = None if i % 10 == 9 else (qname, rng.choice(TYPES), rng.choice([IN, IN, IN, CH]))
        good("mixed-%d" % i, random_flags(), question, sections, compress=i % 5 != 4, opt_index=opt_index)

    # Records whose data does not fit their type, and OPT records out of
    # place: dnspython refuses each.
    q = (dns.name.from_text("q.example.com."), T.A, IN)
    owner = dns.name.from_text("q.example.com.")

    def raw(rdtype, data, rdclass=IN):
        return Record(owner, dns.rdata.GenericRdata(rdclass, rdtype, data))

    name = dns.name.from_text("t.example.com.").to_wire()
    misfits = [
        ("A-short", raw(T.A, b"\x01\x02\x03")),
        ("A-long", raw(T.A, b"\x01\x02\x03\x04\x05")),
        ("AAAA-short", raw(T.AAAA, bytes(15))),
        ("AAAA-long", raw(T.AAAA, bytes(17))),
        ("NS-empty", raw(T.NS, b"")),
        ("CNAME-trailing", raw(T.CNAME, name + b"\x00")),
        ("PTR-name-past-data", raw(T.PTR, name[:-3])),
        ("MX-short", raw(T.MX, b"\x00")),
        ("MX-no-name", raw(T.MX, b"\x00\x0a")),
        ("TXT-string-past-data", raw(T.TXT, b"\x05abc")),
        ("SOA-short", raw(T.SOA, name + name + bytes(19))),
        ("SOA-long", raw(T.SOA, name + name + bytes(21))),
        ("SRV-short", raw(T.SRV, b"\x00\x01\x00\x02")),
        ("SRV-trailing", raw(T.SRV, b"\x00\x01\x00\x02\x00\x03" + name + b"\x01")),
        ("NAPTR-string-cut", raw(T.NAPTR, b"\x00\x01\x00\x02\x01S\x07SIP+D2U\x40")),
        ("CAA-empty-tag", raw(T.CAA, b"\x00\x00value")),
        ("CAA-tag-past-data", raw(T.CAA, b"\x00\x09issue")),
        ("TLSA-short", raw(T.TLSA, b"\x03\x01")),
        ("SSHFP-short", raw(T.SSHFP, b"\x01")),
        ("URI-empty-target", raw(T.URI, b"\x00\x01\x00\x02")),
        ("SVCB-keys-out-of-order", raw(T.SVCB, b"\x00\x01" + name + b"\x00\x03\x00\x02\x01\xbb\x00\x01\x00\x03\x02h2")),
        ("SVCB-value-past-data", raw(T.HTTPS, b"\x00\x01" + name + b"\x00\x03\x00\x04\x01\xbb")),
        ("SVCB-key-cut", raw(T.SVCB, b"\x00\x01" + name + b"\x00")),
        ("DS-short", raw(T.DS, b"\x00\x01\x08")),
        ("DNSKEY-short", raw(T.DNSKEY, b"\x01\x01\x03")),
        ("RRSIG-short", raw(T.RRSIG, bytes(17))),
        ("RRSIG-no-signer", raw(T.RRSIG, bytes(18))),
        ("NSEC-window-order", raw(T.NSEC, name + b"\x01\x01\x40\x00\x01\x40")),
        ("NSEC-window-repeated", raw(T.NSEC, name + b"\x00\x01\x40\x00\x01\x20")),
        ("NSEC-window-empty", raw(T.NSEC, name + b"\x00\x00")),
        ("NSEC-window-33", raw(T.NSEC, name + b"\x00\x21" + bytes(33))),
        ("NSEC-window-past-data", raw(T.NSEC, name + b"\x00\x04\x40")),
        ("HINFO-one-string", raw(T.HINFO, b"\x03x86")),
        ("HINFO-trailing", raw(T.HINFO, b"\x03x86\x05Linux\x00")),
    ]
    for row, rr in misfits:
        refused("misfit-" + row, random_flags(), q, [[rr], [], []])
    # The same misfit in the authority section, after good records.
    refused("misfit-late", random_flags(), q,
            [[Record(owner, rdata_of(T.A)) for _ in range(3)], [raw(T.MX, b"\x00")], []])
    opt = dns.rdtypes.ANY.OPT.OPT(1232, T.OPT, [])
    refused("OPT-in-answer", random_flags(), q, [[Record(dns.name.root, opt, ttl=0, rdclass=1232)], [], []])
    refused("OPT-in-authority", random_flags(), q, [[], [Record(dns.name.root, opt, ttl=0, rdclass=1232)], []])
    refused("OPT-twice", random_flags(), q, [[], [], [Record(dns.name.root, opt, ttl=0, rdclass=1232),
                                                      Record(dns.name.root, opt, ttl=0, rdclass=1232)]])
    refused("OPT-not-root", random_flags(), q, [[], [], [Record(owner, opt, ttl=0, rdclass=1232)]])
    refused("OPT-option-past-data", random_flags(), q,
            [[], [], [Record(dns.name.root, dns.rdata.GenericRdata(1232, T.OPT, b"\x00\x0a\x00\x08\x01\x02"),
                             ttl=0, rdclass=1232)]])

    # varo's own rules on messages dnspython reads.
    for rdtype in (T.SRV, T.NAPTR):
        # dnspython's encoder compresses these names when given the table.
        target = dns.name.from_text("target.example.com.")
        rd = (dns.rdtypes.IN.SRV.SRV(IN, T.SRV, 1, 2, 3, target) if rdtype == T.SRV else
              dns.rdtypes.IN.NAPTR.NAPTR(IN, T.NAPTR, 1, 2, b"S", b"SIP+D2U", b"", target))
        wire, written = render(random_flags(), (target, rdtype, IN), [[Record(target, rd, compress=True)], [], []])
        assert not refused_by_dnspython(wire) and len(written[0]) < len(rd.to_wire()), "the name was compressed"
        by_rule("pointer-in-%s" % dns.rdatatype.to_text(rdtype), wire)
    zero = with_zero_byte(dns.name.from_text("example.com."))
    for row, question, rr in (
            ("zero-byte-in-question", (zero, T.A, IN), Record(owner, rdata_of(T.A))),
            ("zero-byte-in-owner", q, Record(zero, rdata_of(T.A))),
            ("zero-byte-in-target", q, Record(owner, dns.rdtypes.ANY.MX.MX(IN, T.MX, 5, zero)))):
        wire, _ = render(random_flags(), question, [[rr], [], []])
        assert not refused_by_dnspython(wire)
        by_rule(row, wire)

    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
