#!/bin/sh
# doc_matches.sh DOC FILE: the second ```c block of DOC is FILE, byte for byte.
awk '/^```c$/ { n++; if (n == 2) { on = 1; next } } /^```$/ { on = 0 } on' "$1" | cmp - "$2"
