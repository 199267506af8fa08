#!/bin/sh
# Runs a test program on a virtual X display of its own (Xvfb, 1280 × 800, 24-bit), so display
# tests run on machines without one. Listing the tests (GoogleTest discovery) needs no display
# and runs the program directly.
for arg in "$@"; do
  case "$arg" in
    --gtest_list_tests) exec "$@" ;;
  esac
done
# xvfb-run -a takes the first free display from the start number given before it (and tries
# the next one should the server fail to start); a start number drawn from the process id
# keeps tests started in parallel apart.
exec xvfb-run -n $((100 + $$ % 4000)) -a -s "-screen 0 1280x800x24" "$@"
