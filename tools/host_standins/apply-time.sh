#!/bin/sh
# Stand-in for the root-side time script (/usr/local/lib/norvalight-hub/apply-time.sh), bind-mounted over that
# path by tests inside a private mount namespace. It changes nothing: it appends the pending request of
# $NVHUB_STATE_DIR/time-request to $NV_APPLY_TIME_LOG, then, as the real script does, either refuses or removes
# the request and writes a one-line outcome to time-result. It refuses while the file $NV_APPLY_TIME_REFUSE
# exists: with the exit code on that file's first line and the rest of it on standard error.
state=${NVHUB_STATE_DIR:?NVHUB_STATE_DIR is not set}
request=$(cat "$state/time-request" 2>/dev/null) || { echo "no time request" >&2; exit 2; }
if [ -n "${NV_APPLY_TIME_LOG:-}" ]; then printf '%s\n' "$request" >> "$NV_APPLY_TIME_LOG"; fi
if [ -n "${NV_APPLY_TIME_REFUSE:-}" ] && [ -f "$NV_APPLY_TIME_REFUSE" ]; then
  tail -n +2 "$NV_APPLY_TIME_REFUSE" >&2
  exit "$(head -n 1 "$NV_APPLY_TIME_REFUSE")"
fi
rm -f "$state/time-request"
echo "applied: $request" > "$state/time-result"
