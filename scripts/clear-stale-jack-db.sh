#!/usr/bin/env bash
# PortAudio's JACK host API opens JACK's metadata database in /dev/shm at every Pa_Initialize. A process
# that ends while inside that open (a test's app killed at its start) leaves the database's lock taken for
# good, and every later Pa_Initialize of this user waits on it: every audio test would then hang. Before a
# run, a database that no live process has open is removed; JACK makes it again at its next use.
set -euo pipefail
db="/dev/shm/jack_db-$(id -u)"
[ -d "$db" ] || exit 0
for maps in /proc/[0-9]*/maps; do
  if grep -qs "$db/" "$maps"; then exit 0; fi
done
rm -rf "$db"
