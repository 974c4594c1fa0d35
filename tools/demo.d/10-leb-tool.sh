#!/bin/sh
# zarn-leb-tool round trip: numbers are encoded to LEB128 bytes, and the
# bytes are fed back to the decoder, which must give the numbers again.
# Argument: the native build directory.
# Targets: zarn-leb-tool
set -eu
TOOL="$1/utils/zarn-leb-tool"

roundtrip() {
    mode=$1
    number=$2
    kind=unsigned
    [ -z "$mode" ] || kind=signed
    echo "encoding $number as $kind LEB128:"
    line=$(echo "$number" | "$TOOL" -e $mode | tail -n 1)
    echo "  $line"
    bytes=$(echo "$line" | sed 's/ *(.*//')
    echo "decoding the bytes $bytes:"
    result=$(for b in $bytes; do echo "$b"; done | "$TOOL" $mode | tail -n 1)
    echo "  $result"
    case $result in
        *"($number)") echo "  round trip ok" ;;
        *) echo "  round trip FAILED"; exit 1 ;;
    esac
}

roundtrip "" 0
roundtrip "" 624485
roundtrip "" 18446744073709551615
roundtrip -s -123456
roundtrip -s 64
roundtrip -s -9223372036854775808
