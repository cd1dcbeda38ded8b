# shellcheck shell=bash
# Debian roots for the stages: sourcing this file defines functions and
# nothing else. A root is a minimal Debian system that mmdebstrap makes from
# the archive this machine's apt sources name for its own suite, with
# /proc, /dev and a clone of the committed tree. .ci/run makes them as
# stages of .ci/Makefile and removes them when it ends; a script run alone
# makes its own, and removes them when it exits.

# The roots, by name: the suite, then the packages beyond minbase and git.
root_contents() {
  case $1 in
    bookworm | trixie | forky) echo "$1" ;;
    tools)
      echo trixie cmake make libgtest-dev qemu-user devscripts \
        g++-aarch64-linux-gnu g++-arm-linux-gnueabi g++-arm-linux-gnueabihf g++-powerpc64le-linux-gnu \
        g++-riscv64-linux-gnu g++-s390x-linux-gnu \
        g++-m68k-linux-gnu g++-hppa-linux-gnu g++-alpha-linux-gnu g++-powerpc-linux-gnu g++-powerpc64-linux-gnu \
        g++-sh4-linux-gnu g++-sparc64-linux-gnu g++-loongarch64-linux-gnu \
        g++-x86-64-linux-gnux32 libc6-x32 libx32stdc++6 linux-image-amd64 qemu-system-x86 \
        build-essential debhelper lintian man-db mandoc manpages-dev blhc
      ;;
    # A Debian 12 packager's, without fakeroot, whose dpkg still defaults
    # to Rules-Requires-Root: binary-targets.
    packager12) echo bookworm cmake build-essential debhelper blhc ;;
    *) echo "no root is named $1" >&2 && return 1 ;;
  esac
}

# Sets $roots_dir, where the roots are, and $checkout, where the clone is
# in each: .ci/run's, or, for a script run alone, a new one, with a bundle
# of the committed tree to clone, removed when the script exits.
start_roots() {
  checkout=/root/calibration
  if [ -n "${CALIBRATION_ROOTS:-}" ]; then
    roots_dir=$CALIBRATION_ROOTS
    return 0
  fi
  roots_dir=$(mktemp -d /var/tmp/calibration-roots.XXXXXX)
  trap remove_roots EXIT
  git bundle create -q "$roots_dir/calibration.bundle" HEAD
  export CALIBRATION_ROOTS=$roots_dir
  own_roots=1
}

# Unmounts and removes every root of $roots_dir.
remove_roots() {
  local root mount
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

# In root $1, which has Debian's amd64 kernel and qemu-system-x86, command
# $4 with its arguments, in the checkout with its build directory $3 (the
# one it uses), in a virtual machine of $2 processors
# that boots that kernel with x32 enabled (syscall.x32=y) and the root as
# its file system, shared over 9p: for x32, which neither qemu-user nor
# this machine's kernel may run. The machine is emulated (TCG): KVM inside
# another machine may fail to boot the kernel at all. Given an hour at
# most. Prints what the command printed, and returns its status.
run_in_vm() {
  local root=$1 processors=$2 build=$3 kernel
  shift 3
  kernel=$(cd "$root/boot" && ls vmlinuz-*) || { echo "the $root root has no kernel" >&2; return 1; }
  # Its initramfs mounts the root over 9p, with boot=ninep.
  if [ ! -e "$root/etc/initramfs-tools/scripts/ninep" ]; then
    install -m 644 .ci/root/vm/ninep "$root/etc/initramfs-tools/scripts/ninep" &&
      printf '%s\n' 9p 9pnet_virtio >>"$root/etc/initramfs-tools/modules" &&
      run_in "$root" update-initramfs -u >/dev/null 2>&1 || return 1
  fi
  rm -rf "$root/vm" && mkdir "$root/vm" && install -m 755 .ci/root/vm/init "$root/vm/init" || return 1
  printf '%q ' "$@" >"$root/vm/command"
  echo "$build" >"$root/vm/build"
  run_in "$root" timeout 3600 qemu-system-x86_64 -accel tcg -smp "$processors" -m 4096 \
    -nodefaults -display none -serial file:/vm/console -no-reboot \
    -kernel "/boot/$kernel" -initrd "/boot/initrd.img-${kernel#vmlinuz-}" \
    -append "boot=ninep rw syscall.x32=y console=ttyS0 init=/vm/init panic=-1 quiet" \
    -virtfs local,path=/,mount_tag=root,security_model=passthrough,multidevs=remap,id=root ||
    { cat "$root/vm/console" >&2; return 1; }
  cat "$root/vm/output" 2>/dev/null
  [ -s "$root/vm/status" ] || { echo "the virtual machine ended before its command did" >&2; cat "$root/vm/console" >&2; return 1; }
  return "$(cat "$root/vm/status")"
}

# Makes root $1 of root_contents in $CALIBRATION_ROOTS, with the apt
# settings this machine reaches its archive with (a proxy, a snapshot whose
# dates have passed), and clones the committed tree into it; its log is
# $1.log there, and $1.made holds its exit status.
make_root() {
  local name=$1 contents suite packages site apt_options=() option status=0
  local root=$CALIBRATION_ROOTS/$name suite_here
  checkout=/root/calibration
  contents=$(root_contents "$name") || return 1
  read -r suite packages <<<"$contents"
  suite_here=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  site=$(apt-get indextargets --format '$(SITE) $(CODENAME) $(COMPONENT)' 'Created-By: Packages' |
    awk -v suite="$suite_here" '$2 == suite && $3 == "main" { print $1; exit }')
  [ -n "$site" ] ||
    { echo "this machine's apt sources name no archive for its own suite, ${suite_here:-unknown}, main" >&2; return 1; }
  while IFS= read -r option; do
    apt_options+=(--aptopt="$option")
  done < <(apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' || true)
  {
    echo "making a minimal $suite root, $name, from $site"
    mmdebstrap --quiet --variant=minbase "${apt_options[@]}" --include="$(tr ' ' , <<<"${packages:+$packages }git")" \
      "$suite" "$root" "deb $site $suite main" &&
      cp -L /etc/resolv.conf "$root/etc/resolv.conf" &&
      mount -t proc proc "$root/proc" &&
      mount --rbind /dev "$root/dev" &&
      mount --make-rprivate "$root/dev" &&
      cp "$CALIBRATION_ROOTS/calibration.bundle" "$root/" &&
      run_in "$root" git -c init.defaultBranch=main -c advice.detachedHead=false clone -q /calibration.bundle "$checkout"
  } >"$root.log" 2>&1 || status=$?
  echo "$status" >"$root.made"
  ((status == 0)) || cat "$root.log" >&2
  return "$status"
}

# The path of root $1: made by a stage that the caller waits for, or, for a
# script run alone, made here. Prints how it was made on standard error.
root() {
  local root=$roots_dir/$1
  if [ ! -e "$root.made" ]; then
    [ -n "${own_roots:-}" ] ||
      { echo "the $1 root is not made: its stage is not one that this stage waits for" >&2; return 1; }
    make_root "$1" || true
  fi
  cat "$root.log" >&2
  [ "$(cat "$root.made")" = 0 ] || { echo "making the $1 root failed" >&2; return 1; }
  echo "$root"
}
