#!/bin/sh
# Stands in for the client in the test of scripts/run-client. With QUILLORA_TEST_CLIENT it runs that
# program (the client of the test build) against the auth service and backend that this build was
# configured with. Otherwise it writes to $QUILLORA_TEST_REPORT the configuration it was built with
# and whether the development stand-ins answer.
config="$(dirname "$0")/../generated/quillora/build_config.h"
if [ -n "${QUILLORA_TEST_CLIENT:-}" ]; then
  configured() { sed -n "s/.* $1 = R\"quillora(\(.*\))quillora\";/\1/p" "$config"; }
  QUILLORA_TEST_AUTH_URL=$(configured SUPABASE_URL) QUILLORA_TEST_BACKEND_URL=$(configured BACKEND_URL_PROD) \
    exec "$QUILLORA_TEST_CLIENT" "$@"
fi
answers() {
  curl --noproxy '*' -s -o /dev/null -w '%{http_code}' --max-time 5 "$1" | grep -q '^[1-5]' && echo yes || echo no
}
{
  cat "$config"
  echo "auth stand-in answers: $(answers http://127.0.0.1:54321/auth/v1/user)"
  echo "backend stand-in answers: $(answers http://127.0.0.1:8000/)"
} >"$QUILLORA_TEST_REPORT"
