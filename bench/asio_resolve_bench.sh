#!/usr/bin/env bash
# Asio's resolver against varo::asio on one io_context: 10,000 names of a
# generated zone at 100 and 1,000 in flight, inside a private network
# namespace whose resolv.conf names the loopback Knot DNS (scripts/netns-run),
# since Asio's resolver asks the machine's configured servers. Prints a
# markdown table (one run per row).
#
#   asio_resolve_bench.sh BENCH_BINARY [NAMES [WINDOWS]]
set -euo pipefail
bench=$1
names=${2:-10000}
windows=${3:-"100 1000"}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/varo-asio-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
{
  echo '$ORIGIN bench.test.'
  echo '$TTL 300'
  echo '@ SOA ns hostmaster 1 3600 600 86400 300'
  echo '@ NS ns'
  echo 'ns A 127.0.0.1'
  for ((i = 0; i < names; i++)); do echo "n$i A 10.$((i / 65536)).$((i / 256 % 256)).$((i % 256))"; done
} >"$work/zone"
for ((i = 0; i < names; i++)); do echo "n$i.bench.test"; done >"$work/names"

cat >"$work/inner.sh" <<INNER
#!/usr/bin/env bash
set -euo pipefail
echo "| client | in flight | names | answered | seconds | names/s | CPU µs/name | threads |"
echo "|---|---|---|---|---|---|---|---|"
for w in $windows; do
  for client in asio varo; do
    line=\$("$bench" \$client \$w 127.0.0.1 53 <"$work/names") || { echo "\$client at \$w failed: \$line" >&2; exit 1; }
    echo "| \$(tr ' ' '\n' <<<"\$line" | paste -sd'|' | sed 's/|/ | /g') |"
  done
done
INNER
chmod +x "$work/inner.sh"
"$root/scripts/netns-run" --zone "bench.test=$work/zone" -- "$work/inner.sh"
