# Fresh Debian roots for the gates, sourced by .ci/fresh_root,
# .ci/cross_architectures and .ci/debian_package, which call start_roots
# first (as root; needs mmdebstrap and git); sourcing it defines functions
# and nothing else. A root is made with mmdebstrap from the archive that
# this machine's own apt sources name for its own suite, with the apt
# settings this machine reaches it with, and gets /proc, /dev and a git
# clone of the committed tree. Every root made is unmounted and removed
# when the script exits, whatever the outcome.

# Starts the roots of this run: finds the archive and the apt settings they
# are made with, the directory they go in ($roots_dir), removed with them
# when the script exits, and a bundle of the committed tree to clone; sets
# $checkout, where the clone is in every root.
start_roots() {
  host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  root_site=$(apt-get indextargets --format '$(SITE) $(CODENAME) $(COMPONENT)' 'Created-By: Packages' |
    awk -v suite="$host_suite" '$2 == suite && $3 == "main" { print $1; exit }')
  [ -n "$root_site" ] ||
    { echo "this machine's apt sources name no archive for its own suite, ${host_suite:-unknown}, main" >&2; exit 1; }

  # A proxy, or a snapshot whose dates have passed, holds in the roots too.
  root_apt_options=()
  while IFS= read -r option; do
    root_apt_options+=(--aptopt="$option")
  done < <(apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' || true)

  # Where the clone is, in every root.
  checkout=/root/calibration

  roots_dir=$(mktemp -d /var/tmp/calibration-roots.XXXXXX)
  trap remove_roots EXIT
  git bundle create -q "$roots_dir/calibration.bundle" HEAD
}

# Unmounts and removes every root of this run.
remove_roots() {
  local root
  for root in "$roots_dir"/*/; do
    for mount in "$root/dev" "$root/proc"; do
      if mountpoint -q "$mount"; then umount -R "$mount" || umount -R -l "$mount"; fi
    done
  done
  # --one-file-system: whatever is still mounted in there stays untouched.
  rm -rf --one-file-system "$roots_dir"
}

# In root $1, script $2 with a login's environment and nothing of this
# machine's, failing at its first error.
in_root() {
  chroot "$1" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/bash -euo pipefail -c "$2" </dev/null
}

# Makes a minimal root of suite $1 at $roots_dir/$2, with the packages that
# follow and git, and clones the committed tree into it; prints its path.
make_root() {
  local suite=$1 root=$roots_dir/$2
  shift 2
  local packages=("$@" git)
  echo "making a minimal $suite root from $root_site" >&2
  mmdebstrap --quiet --variant=minbase "${root_apt_options[@]}" --include="$(IFS=,; echo "${packages[*]}")" \
    "$suite" "$root" "deb $root_site $suite main" >&2 || { echo "mmdebstrap failed" >&2; return 1; }
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --make-rprivate "$root/dev"
  cp "$roots_dir/calibration.bundle" "$root/"
  in_root "$root" "git -c init.defaultBranch=main -c advice.detachedHead=false clone -q /calibration.bundle $checkout"
  echo "$root"
}
