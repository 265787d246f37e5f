#!/bin/sh
# doc_matches.sh DOC FILE...: for each FILE, the ```c (or ```cpp) block of DOC
# that starts with FILE's first line is FILE, byte for byte.
doc=$1
shift
status=0
for file in "$@"; do
  first=$(head -n 1 "$file")
  if ! awk -v first="$first" '
      /^```(c|cpp)$/ { start = 1; next }
      start { start = 0; if ($0 == first) on = 1 }
      /^```$/ { if (on) found = 1; on = 0 }
      on { print }
      END { exit found ? 0 : 1 }' "$doc" | cmp -s - "$file"; then
    echo "$doc does not show $file as it is" >&2
    status=1
  fi
done
exit $status
