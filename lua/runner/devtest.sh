#!/usr/bin/env bash
# devtest.sh luarun dir: runs every dir/*.lua with our engine and compares
# standard output with dir/<name>.expected (where it differs from 5.1 on
# purpose; each file notes what 5.1 gives).
set -u
ours=$1 dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 count=0
for f in "$dir"/*.lua; do
  count=$((count + 1))
  name=$(basename "$f" .lua)
  (cd "$dir" && "$ours" "$name.lua" >"$work/out" 2>"$work/err")
  if ! cmp -s "$dir/$name.expected" "$work/out"; then
    failed=$((failed + 1))
    echo "FAIL $name"
    diff "$dir/$name.expected" "$work/out" | head -20
    head -5 "$work/err"
  fi
done
echo "$count files, $failed differ"
[ "$failed" -eq 0 ]
