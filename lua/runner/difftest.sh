#!/usr/bin/env bash
# difftest.sh luarun lua5.1 dir: runs every dir/*.lua with both and compares
# standard output and exit status.
set -u
ours=$1 ref=$2 dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 count=0
for f in "$dir"/*.lua; do
  count=$((count + 1))
  name=$(basename "$f")
  (cd "$dir" && "$ref" "$name" >"$work/ref.out" 2>"$work/ref.err"); rs=$?
  (cd "$dir" && "$ours" "$name" >"$work/our.out" 2>"$work/our.err"); os=$?
  if [ "$rs" != "$os" ] || ! cmp -s "$work/ref.out" "$work/our.out"; then
    failed=$((failed + 1))
    echo "FAIL $name: status lua5.1 $rs, ours $os"
    diff "$work/ref.out" "$work/our.out" | head -20
    head -5 "$work/our.err"
  fi
done
echo "$count files, $failed differ"
[ "$failed" -eq 0 ]
