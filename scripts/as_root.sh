# Sourced: re-runs the calling script as root (namespaces, package installs) when needed.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then exec sudo -E bash "$0" "$@"; fi
  echo "$(basename "$0"): needs root (network namespaces, apt-get)" >&2
  exit 1
fi
