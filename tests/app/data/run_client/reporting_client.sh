#!/bin/sh
# Stands in for the client in the test of scripts/run-client: writes to $QUILLORA_TEST_REPORT the
# configuration it was built with and whether the development stand-ins answer.
answers() {
  curl --noproxy '*' -s -o /dev/null -w '%{http_code}' --max-time 5 "$1" | grep -q '^[1-5]' && echo yes || echo no
}
{
  cat "$(dirname "$0")/../generated/quillora/build_config.h"
  echo "auth stand-in answers: $(answers http://127.0.0.1:54321/auth/v1/user)"
  echo "backend stand-in answers: $(answers http://127.0.0.1:8000/)"
} >"$QUILLORA_TEST_REPORT"
