#!/usr/bin/python3
"""Writes answers.txt: DNS answer messages built with dnspython, each with what
varo's address or pointer reply parser must make of it.

The expected result is worked out here from dnspython's own parse of the
message bytes (each record on its own, in message order) and the parsers'
rules, never by running varo:

  - the expected owner starts as the question name; an IN CNAME record (of any
    owner) adds its owner as an alias and moves the expected owner to its
    target; owners compare with only A-Z folded;
  - address parsers: IN A (or, for the AAAA parser, IN AAAA) records of the
    expected owner give the addresses, none gives NO_DATA; the name is the
    expected owner at the end;
  - pointer parser: the last IN PTR record of the expected owner gives the
    name, none gives NO_DATA; it has no aliases;
  - a name that is read (question, every answer owner, the target of an IN
    CNAME, and the target of a matching IN PTR) and holds a zero byte in a
    label gives BAD_NAME;
  - an answer count one larger than the records present gives BAD_NAME;
  - two questions give BAD_RESPONSE.

Names come out in varo's text form: labels joined by dots, a backslash before
each dot and backslash inside a label, every other byte as it is.

Run with Debian's interpreter (python3-dnspython):
    /usr/bin/python3 tests/data/gen_answers.py > tests/data/answers.txt

Line format, fields separated by one space, '-' for an empty field:
    <parser> <status> <name> <aliases> <addresses> <lookup-address> <message>
  parser     A, AAAA or PTR
  status     OK NO_DATA BAD_NAME BAD_RESPONSE
  name       hex of the h_name text
  aliases    hex of each alias text, joined by ','
  addresses  dotted quads (A) or the 16 bytes in hex (AAAA) joined by ','
  lookup     the address passed to the pointer parser (dotted quad) or '-'
  message    hex of the message bytes
Lines starting with '#' are comments.
"""

import io
import random
import struct
import sys

import dns.flags
import dns.ipv6
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.CNAME
import dns.rdtypes.ANY.MX
import dns.rdtypes.ANY.NS
import dns.rdtypes.ANY.PTR
import dns.rdtypes.ANY.TXT
import dns.rdtypes.CH.A
import dns.rdtypes.IN.A
import dns.rdtypes.IN.AAAA
import dns.rrset

IN = dns.rdataclass.IN
CH = dns.rdataclass.CH
HS = dns.rdataclass.HS
A = dns.rdatatype.A
CNAME = dns.rdatatype.CNAME
PTR = dns.rdatatype.PTR
AAAA = dns.rdatatype.AAAA

rng = random.Random(20261222)

# ---------------------------------------------------------------------------
# Names


def plain_label():
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-"
    n = rng.choice([1, 2, 3, 5, 8, 12]) if rng.random() < 0.95 else 63
    return "".join(rng.choice(alphabet) for _ in range(n)).encode()


def odd_label(allow_zero):
    # Dots, backslashes, non-printing and high bytes inside one label.
    pool = [b".", b"\\", b"\x01", b"\x1f", b"\x7f", b"\x80", b"\xff", b" ", b"a", b"B"]
    if allow_zero:
        pool.append(b"\x00")
    return b"".join(rng.choice(pool) for _ in range(rng.randint(1, 6)))


def make_name(odd=0.0, allow_zero=False, labels=None):
    count = labels if labels is not None else rng.randint(1, 4)
    parts = []
    for _ in range(count):
        parts.append(odd_label(allow_zero) if rng.random() < odd else plain_label())
    name = dns.name.Name(parts + [b""])
    if len(name.to_wire()) > 255:
        return make_name(odd, allow_zero, 2)
    return name


def mixed_case(name):
    """The same name with the letters' case flipped at random."""
    labels = []
    for label in name.labels:
        out = bytearray(label)
        for i, b in enumerate(out):
            if (0x41 <= b <= 0x5A or 0x61 <= b <= 0x7A) and rng.random() < 0.5:
                out[i] = b ^ 0x20
        labels.append(bytes(out))
    return dns.name.Name(labels)


def below(name, label):
    return dns.name.Name([label] + list(name.labels))


def varo_text(name):
    """varo's text form of a name; None when a label holds a zero byte."""
    out = []
    for label in name.labels:
        if label == b"":
            continue
        if b"\x00" in label:
            return None
        out.append(label.replace(b"\\", b"\\\\").replace(b".", b"\\."))
    return b".".join(out)


def fold(text):
    return bytes(b + 0x20 if 0x41 <= b <= 0x5A else b for b in text)


# ---------------------------------------------------------------------------
# Records


def a_rr(owner, address, rdclass=IN):
    if rdclass == IN:
        rd = dns.rdtypes.IN.A.A(IN, A, address)
    elif rdclass == CH:
        rd = dns.rdtypes.CH.A.A(CH, A, make_name(), rng.randint(0, 0xFFFF))
    else:
        rd = dns.rdata.GenericRdata(rdclass, A, bytes(int(x) for x in address.split(".")))
    return dns.rrset.from_rdata(owner, rng.randint(0, 86400), rd)


def aaaa_rr(owner, address, rdclass=IN):
    if rdclass == IN:
        rd = dns.rdtypes.IN.AAAA.AAAA(IN, AAAA, address)
    else:
        rd = dns.rdata.GenericRdata(rdclass, AAAA, dns.ipv6.inet_aton(address))
    return dns.rrset.from_rdata(owner, rng.randint(0, 86400), rd)


def cname_rr(owner, target, rdclass=IN):
    return dns.rrset.from_rdata(owner, 300, dns.rdtypes.ANY.CNAME.CNAME(rdclass, CNAME, target))


def ptr_rr(owner, target, rdclass=IN):
    return dns.rrset.from_rdata(owner, 300, dns.rdtypes.ANY.PTR.PTR(rdclass, PTR, target))


def other_rr(owner):
    kind = rng.choice(["AAAA", "MX", "TXT", "NS"])
    if kind == "AAAA":
        rd = dns.rdtypes.IN.AAAA.AAAA(IN, dns.rdatatype.AAAA, "2001:db8::%x" % rng.randint(1, 0xFFFF))
    elif kind == "MX":
        rd = dns.rdtypes.ANY.MX.MX(IN, dns.rdatatype.MX, rng.randint(0, 50), make_name())
    elif kind == "TXT":
        rd = dns.rdtypes.ANY.TXT.TXT(IN, dns.rdatatype.TXT, [bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 20)))])
    else:
        rd = dns.rdtypes.ANY.NS.NS(IN, dns.rdatatype.NS, make_name())
    return dns.rrset.from_rdata(owner, 60, rd)


def random_address():
    return "%d.%d.%d.%d" % tuple(rng.randint(0, 255) for _ in range(4))


def random_address6():
    # Runs of zeros now and then, so the text form compresses them.
    groups = [rng.randint(0, 0xFFFF) if rng.random() < 0.6 else 0 for _ in range(8)]
    return dns.ipv6.inet_ntoa(struct.pack("!8H", *groups))


# The record kind an address scenario asks for: its type, record builder and
# address source; the other kind stands in as an unwanted record.
KINDS = {
    "A": (A, a_rr, random_address),
    "AAAA": (AAAA, aaaa_rr, random_address6),
}


# ---------------------------------------------------------------------------
# Messages


def render(qname, qtype, answers, authority=(), additional=(), compress=True, questions=1):
    """The wire bytes, records in the order given, one RR per set."""
    f = io.BytesIO()
    f.write(struct.pack("!HHHHHH", rng.randint(0, 0xFFFF), 0x8180, questions, len(answers), len(authority),
                        len(additional)))
    table = {} if compress else None
    for _ in range(questions):
        qname.to_wire(f, table)
        f.write(struct.pack("!HH", qtype, IN))
    for rrset in list(answers) + list(authority) + list(additional):
        rrset.to_wire(f, table)
    return f.getvalue()


def parsed_answers(wire):
    message = dns.message.from_wire(wire, one_rr_per_rrset=True)
    records = []
    for rrset in message.answer:
        for rd in rrset:
            records.append((rrset.name, rrset.rdclass, rrset.rdtype, rd))
    return message, records


def expect_address(wire, questions=1, wanted=A):
    message, records = parsed_answers(wire)
    if questions != 1:
        return ("BAD_RESPONSE", None, [], [])
    expected = varo_text(message.question[0].name)
    if expected is None:
        return ("BAD_NAME", None, [], [])
    aliases, addresses = [], []
    for owner, rdclass, rdtype, rd in records:
        owner_text = varo_text(owner)
        if owner_text is None:
            return ("BAD_NAME", None, [], [])
        if rdclass == IN and rdtype == wanted:
            if fold(owner_text) == fold(expected):
                addresses.append(rd.address if wanted == A else dns.ipv6.inet_aton(rd.address).hex())
        elif rdclass == IN and rdtype == CNAME:
            aliases.append(owner_text)
            target = varo_text(rd.target)
            if target is None:
                return ("BAD_NAME", None, [], [])
            expected = target
    if not addresses:
        return ("NO_DATA", None, [], [])
    return ("OK", expected, aliases, addresses)


def expect_pointer(wire, questions=1):
    message, records = parsed_answers(wire)
    if questions != 1:
        return ("BAD_RESPONSE", None, [], [])
    expected = varo_text(message.question[0].name)
    if expected is None:
        return ("BAD_NAME", None, [], [])
    chosen = None
    for owner, rdclass, rdtype, rd in records:
        owner_text = varo_text(owner)
        if owner_text is None:
            return ("BAD_NAME", None, [], [])
        if rdclass == IN and rdtype == PTR and fold(owner_text) == fold(expected):
            chosen = varo_text(rd.target)
            if chosen is None:
                return ("BAD_NAME", None, [], [])
        elif rdclass == IN and rdtype == CNAME:
            target = varo_text(rd.target)
            if target is None:
                return ("BAD_NAME", None, [], [])
            expected = target
    if chosen is None:
        return ("NO_DATA", None, [], [])
    return ("OK", chosen, [], [])


# ---------------------------------------------------------------------------
# Scenarios


def owner_form(name):
    return mixed_case(name) if rng.random() < 0.4 else name


def address_scenario(odd, kind="A"):
    _, addr_rr, make_address = KINDS[kind]
    other_addr_rr, other_address = (aaaa_rr, random_address6) if kind == "A" else (a_rr, random_address)
    qname = make_name(odd=odd, allow_zero=odd > 0 and rng.random() < 0.3)
    answers = []
    current = qname
    shape = rng.choice(["plain", "chain", "chain", "mixed", "wrong-order", "nothing"])
    if shape in ("chain", "wrong-order", "mixed"):
        if shape == "wrong-order" and rng.random() < 0.5:
            answers.append(addr_rr(owner_form(current), make_address()))
        for _ in range(rng.randint(1, 4)):
            target = make_name(odd=odd / 2, allow_zero=odd > 0 and rng.random() < 0.1)
            answers.append(cname_rr(owner_form(current), target, IN if rng.random() < 0.9 else CH))
            if answers[-1].rdclass == IN:
                current = target
            if shape == "wrong-order" and rng.random() < 0.5:
                answers.append(addr_rr(owner_form(qname), make_address()))
    for _ in range(rng.randint(0 if shape == "nothing" else 1, 8)):
        roll = rng.random()
        if shape == "nothing" or roll < 0.15:
            answers.append(other_rr(owner_form(current)))
        elif roll < 0.25:
            answers.append(addr_rr(owner_form(current), make_address(), rng.choice([CH, HS])))
        elif kind == "AAAA" and roll < 0.20:
            answers.append(other_addr_rr(owner_form(current), other_address()))
        elif roll < 0.32:
            answers.append(addr_rr(make_name(), make_address()))
        else:
            answers.append(addr_rr(owner_form(current), make_address()))
    if shape == "mixed":
        rng.shuffle(answers)
    authority = [addr_rr(qname, make_address())] if rng.random() < 0.2 else []
    additional = [addr_rr(current, make_address())] if rng.random() < 0.2 else []
    return qname, answers, authority, additional


def pointer_scenario(odd):
    octets = [rng.randint(0, 255) for _ in range(4)]
    lookup = "%d.%d.%d.%d" % tuple(octets)
    qname = dns.name.from_text("%d.%d.%d.%d.in-addr.arpa." % tuple(reversed(octets)))
    if odd and rng.random() < 0.3:
        qname = below(qname, odd_label(allow_zero=rng.random() < 0.3))
    answers = []
    current = qname
    if rng.random() < 0.3:
        target = below(dns.name.from_text("%d/25.%d.%d.%d.in-addr.arpa." % tuple([0] + octets[2::-1])),
                       str(octets[3]).encode())
        answers.append(cname_rr(owner_form(current), target))
        current = target
        if rng.random() < 0.3:
            answers.append(ptr_rr(owner_form(qname), make_name()))
    for _ in range(rng.randint(0, 4)):
        roll = rng.random()
        if roll < 0.15:
            answers.append(other_rr(owner_form(current)))
        elif roll < 0.25:
            answers.append(ptr_rr(owner_form(current), make_name(), CH))
        elif roll < 0.32:
            answers.append(ptr_rr(make_name(), make_name()))
        else:
            answers.append(ptr_rr(owner_form(current), make_name(odd=odd, allow_zero=odd > 0 and rng.random() < 0.2)))
    return qname, lookup, answers


def hexname(text):
    return text.hex() if text else "-"


def line(parser, result, lookup, wire):
    status, name, aliases, addresses = result
    return " ".join([
        parser,
        status,
        hexname(name) if name is not None else "-",
        ",".join(a.hex() for a in aliases) if aliases else "-",
        ",".join(addresses) if addresses else "-",
        lookup or "-",
        wire.hex(),
    ])


def main():
    out = [
        "# Generated by tests/data/gen_answers.py with dnspython; do not edit.",
        "# <parser> <status> <name hex> <aliases hex,...> <addresses,...> <lookup> <message hex>",
    ]
    for i in range(300):
        odd = 0.0 if i < 150 else 0.3
        qname, answers, authority, additional = address_scenario(odd)
        compress = i % 2 == 0
        wire = render(qname, A, answers, authority, additional, compress)
        out.append(line("A", expect_address(wire), None, wire))
        if i % 25 == 0 and not authority and not additional:
            # One record more claimed than present: the walk runs off the end.
            bad = bytearray(wire)
            struct.pack_into("!H", bad, 6, len(answers) + 1)
            out.append(line("A", ("BAD_NAME", None, [], []), None, bytes(bad)))
        if i % 50 == 1:
            wire = render(qname, A, answers, (), (), compress, questions=2)
            out.append(line("A", expect_address(wire, 2), None, wire))
    for i in range(120):
        qname, lookup, answers = pointer_scenario(0.0 if i < 60 else 0.3)
        wire = render(qname, PTR, answers, compress=i % 2 == 0)
        out.append(line("PTR", expect_pointer(wire), lookup, wire))
        if i % 30 == 0:
            bad = bytearray(wire)
            struct.pack_into("!H", bad, 6, len(answers) + 1)
            out.append(line("PTR", ("BAD_NAME", None, [], []), lookup, bytes(bad)))
    for i in range(200):
        odd = 0.0 if i < 100 else 0.3
        qname, answers, authority, additional = address_scenario(odd, "AAAA")
        compress = i % 2 == 0
        wire = render(qname, AAAA, answers, authority, additional, compress)
        out.append(line("AAAA", expect_address(wire, wanted=AAAA), None, wire))
        if i % 25 == 0 and not authority and not additional:
            bad = bytearray(wire)
            struct.pack_into("!H", bad, 6, len(answers) + 1)
            out.append(line("AAAA", ("BAD_NAME", None, [], []), None, bytes(bad)))
        if i % 50 == 1:
            wire = render(qname, AAAA, answers, (), (), compress, questions=2)
            out.append(line("AAAA", expect_address(wire, 2, AAAA), None, wire))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
