#!/usr/bin/env bash
# difftest.sh luarun lua5.1 dir [file...]: runs every dir/*.lua, and each
# further file that exists, with both and compares standard output and exit
# status. Standard input is empty.
set -u
ours=$1 ref=$2 dir=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 count=0
for f in "$dir"/*.lua "$@"; do
  [ -f "$f" ] || continue
  count=$((count + 1))
  name=$(basename "$f")
  fdir=$(dirname "$f")
  (cd "$fdir" && "$ref" "$name" </dev/null >"$work/ref.out" 2>"$work/ref.err"); rs=$?
  (cd "$fdir" && "$ours" "$name" </dev/null >"$work/our.out" 2>"$work/our.err"); os=$?
  if [ "$rs" != "$os" ] || ! cmp -s "$work/ref.out" "$work/our.out"; then
    failed=$((failed + 1))
    echo "FAIL $name: status lua5.1 $rs, ours $os"
    diff "$work/ref.out" "$work/our.out" | head -20
    head -5 "$work/our.err"
  fi
done
echo "$count files, $failed differ"
[ "$failed" -eq 0 ]
