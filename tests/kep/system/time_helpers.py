"""What the time tests share, also with the web tests: the stand-ins for timedatectl and the root-side apply
script, and the private mount namespace in which the stand-in script sits over the installed script's path."""

from harness import SOURCE_DIR

STANDINS = SOURCE_DIR / "tools" / "host_standins"
APPLY_STANDIN = STANDINS / "apply-time.sh"
APPLY_PATH = "/usr/local/lib/norvalight-hub/apply-time.sh"

# In the namespace only: an empty tmpfs over /usr/local/lib, an empty file at the script's path, and the stand-in
# bind-mounted over it. Nothing outside the namespace changes.
_WRAP = ('mount -t tmpfs -o mode=0755 nvtime /usr/local/lib && mkdir -p "${2%/*}" && : > "$2" && '
         'mount --bind "$1" "$2" && shift 2 && exec "$@"')


def in_time_namespace(argv):
    """argv run in a private mount namespace where the apply script is the stand-in."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", _WRAP, "sh", str(APPLY_STANDIN),
            APPLY_PATH, *argv]
