#!/bin/sh
# Writes the UTF-8 text file $1 to $2 as Windows tools read XML of their own: UTF-16LE with a byte
# order mark, CRLF line ends.
set -e
{ printf '\377\376'; sed 's/$/\r/' "$1" | iconv -f UTF-8 -t UTF-16LE; } >"$2.tmp"
mv "$2.tmp" "$2"
