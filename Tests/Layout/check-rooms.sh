#!/bin/sh
# The folders of Sources/ are rooms that depend on each other one way only:
# fails when a room includes, directly or through others, a room that
# includes it back, and names the #include lines on each side.
# Usage: check-rooms.sh [Sources folder]
set -eu
sources=${1:-$(dirname "$0")/../../Sources}
[ -d "$sources" ] || { echo "check-rooms: no folder $sources" >&2; exit 2; }

rooms=$(cd "$sources" && for d in */; do printf '%s\n' "${d%/}"; done)
[ -n "$rooms" ] || { echo "check-rooms: no rooms in $sources" >&2; exit 2; }

# One line per include of another room: "<room> <included room> <file>:<line>: <include>"
edges=$(
    for room in $rooms; do
        find "$sources/$room" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) \
            -exec grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][A-Za-z0-9_]+/' {} + |
            while IFS= read -r hit; do
                target=$(printf '%s\n' "$hit" | sed -E 's/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([A-Za-z0-9_]+)\/.*/\1/')
                [ "$target" != "$room" ] || continue
                printf '%s\n' "$rooms" | grep -qx "$target" || continue
                printf '%s %s %s\n' "$room" "$target" "${hit#"$sources"/}"
            done
    done
)
[ -n "$edges" ] || { echo "check-rooms: no room includes another; is $sources the Sources folder?" >&2; exit 2; }

printf '%s\n' "$edges" | awk '
    { if (!(($1, $2) in first)) first[$1, $2] = substr($0, length($1) + length($2) + 3)
      reach[$1, $2] = 1; room[$1] = 1; room[$2] = 1 }
    END {
        for (k in room) for (i in room) for (j in room)
            if ((i, k) in reach && (k, j) in reach) reach[i, j] = 1
        bad = 0
        for (a in room) for (b in room) {
            if (a >= b || !((a, b) in reach) || !((b, a) in reach)) continue
            bad = 1
            printf "Sources/%s and Sources/%s include each other:\n", a, b
            if ((a, b) in first) printf "  %s\n", first[a, b]; else printf "  %s reaches %s through other rooms\n", a, b
            if ((b, a) in first) printf "  %s\n", first[b, a]; else printf "  %s reaches %s through other rooms\n", b, a
        }
        if (!bad) {
            n = 0
            for (a in room) for (b in room) if ((a, b) in first) n++
            printf "Rooms include each other one way only (%d room-to-room dependencies).\n", n
        }
        exit bad
    }'
