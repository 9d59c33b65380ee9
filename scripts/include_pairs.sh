#!/usr/bin/env bash
# Fails when two modules of a library include each other, or when two subsystem folders of
# the application do: dependencies run one way (the shared state and event records at the
# root, each subsystem folder over the root and the folders below it).
#
# A module is a header and the sources of the same name (a source without a header of its
# own, such as pipeline_ocr.cpp or linux/shell_gtk.cpp, belongs to the module whose name
# starts it). A module includes another when any of its files includes one of the other's
# headers. Prints each pair with the files that make it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

status=0

# check_library <library folder> <include prefix> <folders too: yes|no>
check_library() {
  local lib="$1" prefix="$2" folders="$3"
  local inc="$lib/include/$prefix" src="$lib/src"
  local line file included target dir
  # "<file> <included file>" for every quoted include that names a file of the library
  local pairs=""
  while IFS= read -r line; do
    file="${line%%:*}"
    included="${line#*\"}"
    included="${included%%\"*}"
    dir="${file%/*}"
    target=""
    if [[ "$included" == "$prefix/"* ]] && [ -f "$lib/include/$included" ]; then
      target="$lib/include/$included"
    elif [ -f "$dir/$included" ]; then
      target="$dir/$included"
    elif [ -f "$src/$included" ]; then
      target="$src/$included"
    fi
    case "$target" in
      "$inc"/* | "$src"/*) pairs+="$file $target"$'\n' ;;
    esac
  done < <(find "$inc" "$src" \( -name '*.cpp' -o -name '*.hpp' \) -print0 2>/dev/null |
    xargs -0 grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)

  local report
  report="$(find "$inc" "$src" -name '*.hpp' 2>/dev/null | awk -v lib="$lib" -v inc="$inc" \
    -v src="$src" -v folders="$folders" -v pairs="$pairs" '
    function stem(path,   s) { s = path; sub(/.*\//, "", s); sub(/\.[^.]*$/, "", s); return s }
    function module_of(path,   s, m, best) {
      s = stem(path)
      if (s in header) return s
      best = ""
      for (m in header)
        if (index(s, m "_") == 1 && length(m) > length(best)) best = m
      return best == "" ? s : best
    }
    function folder_of(path,   rel) {
      rel = path
      if (index(rel, inc "/") == 1) rel = substr(rel, length(inc) + 2)
      else if (index(rel, src "/") == 1) rel = substr(rel, length(src) + 2)
      if (rel ~ /^linux\// || rel !~ /\//) return "."
      sub(/\/.*/, "", rel)
      return rel
    }
    function note(table, a, b, file,   key) {
      if (a == b) return
      key = a SUBSEP b
      if (!(key in table)) table[key] = file
      else if (index(", " table[key] ", ", ", " file ", ") == 0) table[key] = table[key] ", " file
    }
    { header[stem($0)] = 1 }
    END {
      n = split(pairs, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] == "") continue
        split(lines[i], ft, " ")
        note(mod, module_of(ft[1]), module_of(ft[2]), ft[1])
        if (folders == "yes") note(dir, folder_of(ft[1]), folder_of(ft[2]), ft[1])
      }
      for (key in mod) {
        split(key, ab, SUBSEP)
        if (ab[1] < ab[2] && ((ab[2] SUBSEP ab[1]) in mod))
          printf "%s: modules %s and %s include each other\n  %s: %s\n  %s: %s\n", lib, ab[1], ab[2],
                 ab[1], mod[key], ab[2], mod[ab[2] SUBSEP ab[1]]
      }
      for (key in dir) {
        split(key, ab, SUBSEP)
        if (ab[1] < ab[2] && ((ab[2] SUBSEP ab[1]) in dir))
          printf "%s: folders %s and %s include each other\n  %s: %s\n  %s: %s\n", lib, ab[1], ab[2],
                 ab[1], dir[key], ab[2], dir[ab[2] SUBSEP ab[1]]
      }
    }')"
  if [ -n "$report" ]; then
    echo "$report"
    status=1
  fi
}

check_library apps/desktop/native quillmar/desktop yes
check_library libs/core quillmar/core no

if [ "$status" -ne 0 ]; then
  echo "include pairs: move what both sides need down to where both can include it, or pass a callback"
fi
exit "$status"
