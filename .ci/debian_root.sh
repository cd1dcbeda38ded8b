# Debian roots for the gates, sourced by .ci/run, .ci/fresh_root,
# .ci/cross_architectures and .ci/debian_package, which call start_roots
# first (as root; needs mmdebstrap and git); sourcing it defines functions
# and nothing else. A root is made with mmdebstrap from the archive that
# this machine's own apt sources name for its own suite, with the apt
# settings this machine reaches it with, and gets /proc, /dev and a git
# clone of the committed tree. Every root made is unmounted and removed
# when the script that started them exits, whatever the outcome.
#
# .ci/run makes every root ahead, while the gates before them run, and the
# gates take theirs when they come to it: making a root is mostly waiting
# for the archive. The cross builds and the distributor's build share one,
# where freshness is not what they prove; the fresh roots are each a
# gate's own.

# The roots, by name: the suite, then the packages beyond minbase and git.
root_contents() {
  case $1 in
    bookworm | trixie | forky) echo "$1" ;;
    tools)
      echo trixie cmake make libgtest-dev qemu-user devscripts \
        g++-aarch64-linux-gnu g++-arm-linux-gnueabi g++-arm-linux-gnueabihf g++-powerpc64le-linux-gnu \
        g++-riscv64-linux-gnu g++-s390x-linux-gnu \
        build-essential debhelper lintian man-db mandoc manpages-dev blhc
      ;;
    # A Debian 12 packager's, without fakeroot, whose dpkg still defaults
    # to Rules-Requires-Root: binary-targets.
    packager12) echo bookworm cmake build-essential debhelper blhc ;;
    *) echo "no root is named $1" >&2 && return 1 ;;
  esac
}

# Starts the roots of this script: finds the archive and the apt settings
# they are made with, and the directory they go in ($roots_dir), with a
# bundle of the committed tree to clone; sets $checkout, where the clone is
# in every root. Where .ci/run has started them ($CALIBRATION_ROOTS), they
# are its, and it removes them; otherwise they are removed when this script
# exits.
start_roots() {
  host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  checkout=/root/calibration
  if [ -n "${CALIBRATION_ROOTS:-}" ]; then
    roots_dir=$CALIBRATION_ROOTS
    return 0
  fi
  root_site=$(apt-get indextargets --format '$(SITE) $(CODENAME) $(COMPONENT)' 'Created-By: Packages' |
    awk -v suite="$host_suite" '$2 == suite && $3 == "main" { print $1; exit }')
  [ -n "$root_site" ] ||
    { echo "this machine's apt sources name no archive for its own suite, ${host_suite:-unknown}, main" >&2; exit 1; }

  # A proxy, or a snapshot whose dates have passed, holds in the roots too.
  root_apt_options=()
  while IFS= read -r option; do
    root_apt_options+=(--aptopt="$option")
  done < <(apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' || true)

  roots_dir=$(mktemp -d /var/tmp/calibration-roots.XXXXXX)
  trap remove_roots EXIT
  git bundle create -q "$roots_dir/calibration.bundle" HEAD
}

# Unmounts and removes every root of $roots_dir.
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

# In root $1, command $2 with its arguments, with a login's environment and
# nothing of this machine's, and no input.
run_in() {
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}

# Makes root $1 of root_contents at $roots_dir/$1, its log in
# $roots_dir/$1.log, and clones the committed tree into it; $roots_dir/$1.made
# then holds its exit status.
make_root() {
  local name=$1 root=$roots_dir/$1 contents suite packages status=0
  contents=$(root_contents "$name") || return 1
  read -r suite packages <<<"$contents"
  {
    echo "making a minimal $suite root, $name, from $root_site"
    mmdebstrap --quiet --variant=minbase "${root_apt_options[@]}" --include="$(tr ' ' , <<<"${packages:+$packages }git")" \
      "$suite" "$root" "deb $root_site $suite main" &&
      cp -L /etc/resolv.conf "$root/etc/resolv.conf" &&
      mount -t proc proc "$root/proc" &&
      mount --rbind /dev "$root/dev" &&
      mount --make-rprivate "$root/dev" &&
      cp "$roots_dir/calibration.bundle" "$root/" &&
      run_in "$root" git -c init.defaultBranch=main -c advice.detachedHead=false clone -q /calibration.bundle "$checkout"
  } >"$root.log" 2>&1 || status=$?
  echo "$status" >"$root.made"
  return "$status"
}

# The path of root $1: made here, or, where .ci/run makes it ahead, once it
# is made (within an hour). Prints how it was made on standard error.
root() {
  local root=$roots_dir/$1
  local deadline=$((SECONDS + 3600))
  if [ -z "${CALIBRATION_ROOTS:-}" ]; then
    make_root "$1" || true
  else
    until [ -e "$root.made" ]; do
      ((SECONDS < deadline)) || { echo "the $1 root was not made within an hour" >&2; return 1; }
      sleep 1
    done
  fi
  cat "$root.log" >&2
  [ "$(cat "$root.made")" = 0 ] || { echo "making the $1 root failed" >&2; return 1; }
  echo "$root"
}
