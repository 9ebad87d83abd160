#!/usr/bin/env bash
# Prints every sanitizer report in the given folder of report files (the runtime's log_path files)
# and exits with 1 when there is one, 0 when there is none.
#
# A report file holds nothing but what a sanitizer runtime wrote, so every line counts: an error
# ("==ERROR: AddressSanitizer", "LeakSanitizer: detected memory leaks"), a UBSan "runtime error:",
# a fatal error of the runtime itself ("Tracer caught signal 11", "LeakSanitizer has encountered a
# fatal error", "CHECK failed"), and whatever a newer runtime may write. Only the one warning the
# sanitizer run asks for is not a fault: an allocation refused under allocator_may_return_null=1,
# which the code sees as a null pointer, as it would without the sanitizer.
set -euo pipefail
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 REPORT_FOLDER" >&2; exit 2; }
folder=$1
shown_lines=200   # of each file; a leak report can run to thousands of lines

refused_allocation='^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$'
found=0
while IFS= read -r -d '' file; do
  if grep -qvE -e "$refused_allocation" -e '^[[:space:]]*$' "$file"; then
    found=$((found + 1))
    lines=$(wc -l <"$file")
    echo "---- $file ($lines lines)"
    head -n "$shown_lines" "$file"
    [ "$lines" -le "$shown_lines" ] || echo "... ($((lines - shown_lines)) more lines in $file)"
  fi
done < <(find "$folder" -type f -print0 | sort -z)
[ "$found" -eq 0 ] && exit 0
echo "$found sanitizer report file(s) above, kept in $folder"
exit 1
