#!/usr/bin/env bash
# GET /docs in a real headless browser (Debian's chromium), against the real binary on the scripts/with-pg
# database: the page renders every operation of the document that the service serves (which unit_v1_routes holds
# to the route table), each with its method and path; it asks nothing of another host (the page's
# Content-Security-Policy would refuse it, and Chromium would report that); every request it made was answered
# 200 by the service; and a screenshot of its first screen is saved.
#
# usage: docs_page_test.sh ROLLBOOK_BINARY SCREENSHOT_PNG   (under scripts/with-pg)
# The picture in docs/api-page.png is such a screenshot: pass that path to take it again.
set -euo pipefail
export LC_ALL=C  # one sort order for the lists compared below
binary=$(realpath "$1")
screenshot=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

browser=$(command -v chromium || true)
[ -n "$browser" ] || { echo "FAIL: chromium is missing (scripts/install-deps installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/rollbook-docs-page-test.XXXXXX)
. "$here/check-lib.sh"  # fail, stop_service, wait_ready
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

sh "$here/../../deploy/keys.sh" "$work/keys" >/dev/null
. "$here/../../scripts/pg-lib.sh"
port=$(free_port)
url="http://127.0.0.1:$port"
sanitizer_env=()
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!name:-}" ] || sanitizer_env+=("$name=${!name}")
done
service_env=(env -i "${sanitizer_env[@]}" PATH="$PATH" DB_HOST="$DB_HOST" DB_PORT="$DB_PORT" DB_USER="$DB_USER"
  DB_PASSWORD="${DB_PASSWORD:-}" DB_NAME="$DB_NAME" PRIVATE_KEY="$(cat "$work/keys/gateway.key")"
  JWT_KEY="$(cat "$work/keys/token.key")" STAFF_MAIL_DOMAIN=uni.example STUDENT_MAIL_DOMAIN=students.uni.example)
(cd "$work" && "${service_env[@]}" "$binary" migrate) >"$work/migrate.out" 2>&1 ||
  { cat "$work/migrate.out" >&2; echo "FAIL: rollbook migrate failed" >&2; exit 1; }
(
  cd "$work"
  exec "${service_env[@]}" LISTEN_ADDRESS=127.0.0.1 PORT="$port" FILES_PATH="$work" "$binary"
) >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
wait_ready "$url" ||
  { cat "$work/service.err" >&2; echo "FAIL: the service never got ready" >&2; exit 1; }

# Every operation of the served document, as "METHOD path".
curl -fsS -m 5 "$url/v1/openapi.json" -o "$work/openapi.json"
jq -r '.paths | to_entries[] | .key as $path | .value | keys[]
       | select(IN("get", "put", "post", "delete", "options", "head", "patch", "trace"))
       | "\(ascii_upcase) \($path)"' "$work/openapi.json" | sort >"$work/documented.txt"
[ -s "$work/documented.txt" ] || fail "the served document has no operation"

# A profile of its own each time, nothing fetched in the background (this machine refuses outside connections,
# and the page must do without them), and every host but the service's unresolvable, so that a request
# elsewhere fails rather than waits. The page's console messages go to standard error.
chrome() {
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --disable-default-apps --mute-audio --user-data-dir="$profile" \
    --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" --enable-logging=stderr --v=0 \
    --virtual-time-budget=10000 "$@"
}

chrome --dump-dom "$url/docs" >"$work/dom.html" 2>"$work/dom.err" ||
  fail "chromium --dump-dom failed: $(tail -5 "$work/dom.err")"

# Each operation block of Swagger UI shows its method, then its path (in data-path, the path as written).
grep -o 'opblock-summary-method">[A-Z]*</span>.\{0,400\}data-path="[^"]*"' "$work/dom.html" |
  sed -E 's/^opblock-summary-method">([A-Z]*)<\/span>.*data-path="([^"]*)"$/\1 \2/' | sort >"$work/rendered.txt"
missing=$(comm -23 "$work/documented.txt" "$work/rendered.txt")
[ -z "$missing" ] || fail "operations not on the rendered page: $missing"
extra=$(comm -13 "$work/documented.txt" "$work/rendered.txt")
[ -z "$extra" ] || fail "operations on the page that the document does not name: $extra"
grep -q 'class="title">rollbook' "$work/dom.html" || fail "the page shows no title \"rollbook\""

# The page says nothing on its console: a request that its policy refuses (anything from another host), an
# error or a warning of the renderer would be there.
if grep ':CONSOLE' "$work/dom.err"; then fail "the page wrote on its console"; fi

chrome --hide-scrollbars --window-size=1280,900 --screenshot="$work/page.png" "$url/docs" \
  >"$work/shot.out" 2>"$work/shot.err" || fail "chromium --screenshot failed: $(tail -5 "$work/shot.err")"
if [ "$(head -c 8 "$work/page.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; then
  mkdir -p "$(dirname "$screenshot")"
  cp "$work/page.png" "$screenshot"
else
  fail "no PNG screenshot"
fi

stop_service
[ "$service_status" -eq 0 ] || fail "the service exited with status $service_status after SIGTERM"
! grep -q "^SUMMARY: " "$work/service.err" || fail "the service reported: $(cat "$work/service.err")"

# What the browser asked for (twice), it asked of the service, and had: the page's files and the document, all
# answered 200. (The request log is complete once the service has stopped.)
printf '%s\n' /docs /docs/init.js /docs/swagger-ui-bundle.js /docs/swagger-ui.css /v1/openapi.json |
  sort >"$work/page-paths.txt"
sed -n 's/^.*| GET *"\(.*\)"$/\1/p' "$work/service.out" | sort -u >"$work/asked.txt"
cmp -s "$work/page-paths.txt" "$work/asked.txt" ||
  fail "the service was asked for $(tr '\n' ' ' <"$work/asked.txt")instead of $(tr '\n' ' ' <"$work/page-paths.txt")"
if grep -v '| 200 |' "$work/service.out"; then fail "requests that the service did not answer 200"; fi

[ "$failures" -eq 0 ] || exit 1
echo "docs page: $(wc -l <"$work/documented.txt") operations rendered; screenshot in $screenshot"
