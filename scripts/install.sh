#!/bin/sh
# Installs jov from a release archive.
#
#   sh install.sh --user                     # for this account, in ~/.local/bin
#   sh install.sh --user --channel preview   # another release channel
#   sh install.sh --user --tarball-file jov-1.2.0-linux-amd64.tar.gz   # offline
#   sh install.sh --user --package-host mirror.example:8443   # another package host
#   sudo sh install.sh --prefix /opt/jov     # for the whole machine
#
# Without --user it installs for the whole machine under --prefix (/usr by
# default), as root, through sudo when another account runs it.
#
# The archive is checked before anything is unpacked: its SHA-256 must be in
# the release's checksum list, and the list must be this installer's own
# (make dist writes it in below, and signs the installer) or carry a valid
# signature of the release key (checked with openssl). Fetching is https
# only, with curl or wget. Running it again installs the same files again
# and changes nothing that is already as it should be.
set -eu

# Written in by make dist; an installer that was not made by it has no key
# and refuses to install anything.
release_public_key='@RELEASE_PUBLIC_KEY@'
release_sums='@RELEASE_SUMS@'
release_channel='@RELEASE_CHANNEL@'
release_package_host='@PACKAGE_HOST@'

program=install.sh
tmp=
pending=

note() { printf '%s\n' "$*"; }
die() {
  printf '%s: %s\n' "$program" "$*" >&2
  exit 1
}
usage_error() {
  printf '%s: %s\nRun "sh install.sh --help" for the options.\n' "$program" "$*" >&2
  exit 2
}

usage() {
  cat <<'EOF'
Usage: sh install.sh [--user | --prefix DIR] [--channel NAME] [--package-host HOST]
                     [--tarball-file ARCHIVE]

Installs jov, its shell completions and its terminfo entry.

  --user                  install for this account: ~/.local/bin/jov
  --prefix DIR            install for the whole machine under DIR (default /usr);
                          needs root, and runs itself through sudo when it can
  --channel NAME          the release channel to fetch: stable, preview or snapshot
  --package-host HOST     fetch the release from HOST[:PORT] instead of the
                          package host this installer came with
  --tarball-file ARCHIVE  install this release archive, without the network
  -h, --help              show this help

JOV_PACKAGE_HOST names another package host too; --package-host wins over it.
EOF
}

cleanup() {
  if [ -n "$pending" ]; then rm -f "$pending"; fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

user=0
prefix=
channel=
tarball=
package_host=
prefix_given=0
while [ $# -gt 0 ]; do
  case $1 in
  --user) user=1 ;;
  --prefix | --channel | --package-host | --tarball-file)
    [ $# -ge 2 ] || usage_error "$1 needs a value"
    case $1 in
    --prefix) prefix=$2 prefix_given=1 ;;
    --channel) channel=$2 ;;
    --package-host) package_host=$2 ;;
    --tarball-file) tarball=$2 ;;
    esac
    shift
    ;;
  --prefix=*) prefix=${1#--prefix=} prefix_given=1 ;;
  --channel=*) channel=${1#--channel=} ;;
  --package-host=*) package_host=${1#--package-host=} ;;
  --tarball-file=*) tarball=${1#--tarball-file=} ;;
  -h | --help)
    usage
    exit 0
    ;;
  *) usage_error "unknown option $1" ;;
  esac
  shift
done

if [ $user = 1 ] && [ $prefix_given = 1 ]; then
  usage_error "--user installs in ~/.local, so it does not take --prefix"
fi
case $release_channel in stable | preview | snapshot) ;; *) release_channel=stable ;; esac
[ -n "$channel" ] || channel=$release_channel
case $channel in
stable | preview | snapshot) ;;
*) usage_error "unknown channel \"$channel\" (want stable, preview or snapshot)" ;;
esac
if [ $prefix_given = 1 ]; then
  case $prefix in
  /*) ;;
  *) usage_error "--prefix needs an absolute directory, not \"$prefix\"" ;;
  esac
fi
[ -n "$prefix" ] || prefix=/usr
# A host named here or in the environment has to survive the run again
# through sudo, which clears the environment.
[ -n "$package_host" ] || package_host=${JOV_PACKAGE_HOST:-}

case $release_public_key in
*'BEGIN PUBLIC KEY'*) ;;
*) die "this copy of install.sh carries no release key, so it cannot check what it installs. Use the install.sh of a Jov release (make dist writes it)" ;;
esac

[ "$(uname -s)" = Linux ] || die "this installer installs Jov on Linux only, and this machine runs $(uname -s)"
case $(uname -m) in
x86_64 | amd64) arch=amd64 ;;
aarch64 | arm64) arch=arm64 ;;
i?86) arch=386 ;;
armv6l | armv7l) arch=arm ;;
*) die "there is no Jov release for this machine's processor ($(uname -m))" ;;
esac

# The first directory of path that exists.
existing_parent() {
  p=$1
  while [ ! -d "$p" ]; do p=$(dirname "$p"); done
  printf '%s\n' "$p"
}

# Installing for the whole machine needs root: run again through sudo, with
# the options as they were understood.
if [ $user = 0 ] && [ "$(id -u)" != 0 ] && [ ! -w "$(existing_parent "$prefix")" ]; then
  command -v sudo >/dev/null 2>&1 ||
    die "installing in $prefix needs root, and this machine has no sudo. Run this installer as root, or pass --user to install Jov for your account alone"
  # Read from standard input (sh -s), it has no file to run again.
  if [ ! -f "$0" ] || [ ! -r "$0" ]; then
    die "installing in $prefix needs root. Run this installer through sudo (sudo sh install.sh), or pass --user to install Jov for your account alone"
  fi
  set -- --prefix "$prefix" --channel "$channel"
  if [ -n "$package_host" ]; then set -- "$@" --package-host "$package_host"; fi
  if [ -n "$tarball" ]; then set -- "$@" --tarball-file "$tarball"; fi
  note "Installing in $prefix needs root; running the installer through sudo."
  exec sudo sh "$0" "$@"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/jov-install.XXXXXX")
printf '%s\n' "$release_public_key" >"$tmp/release.pub.pem"

sha256() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d ' ' -f 1
  elif command -v shasum >/dev/null 2>&1; then
    shasum -a 256 "$1" | cut -d ' ' -f 1
  elif command -v openssl >/dev/null 2>&1; then
    openssl dgst -sha256 -r "$1" | cut -d ' ' -f 1
  else
    die "checking the archive needs sha256sum, shasum or openssl, and this machine has none of them"
  fi
}

# The name the checksum list gives the file with this SHA-256; nothing when
# it has none.
listed_name() {
  awk -v sum="$1" '$1 == sum { n = $2; sub(/^\*/, "", n); print n; exit }' "$2"
}

# Dies unless list (described as what) is this installer's own checksum
# list, or signed with the release key.
check_list() {
  list=$1 sig=$2 what=$3
  if [ -n "$release_sums" ] && [ "$(cat "$list")" = "$release_sums" ]; then return 0; fi
  [ -s "$sig" ] || die "$what has no signature, so nothing was installed"
  command -v openssl >/dev/null 2>&1 ||
    die "checking the signature of $what needs openssl, which this machine does not have. Install openssl, or install this installer's own release"
  openssl pkeyutl -verify -pubin -inkey "$tmp/release.pub.pem" -rawin -in "$list" -sigfile "$sig" >/dev/null 2>&1 ||
    die "$what is not signed with the Jov release key, so nothing was installed"
}

fetch() {
  case $1 in
  https://*) ;;
  *) die "$1 is not an https address, so it was not fetched" ;;
  esac
  if command -v curl >/dev/null 2>&1; then
    curl --proto '=https' --proto-redir '=https' --tlsv1.2 -fsSL -o "$2" "$1" ||
      die "downloading $1 failed. To install without the network, copy a release archive here and run: sh install.sh --user --tarball-file ARCHIVE"
  elif command -v wget >/dev/null 2>&1; then
    wget --https-only --secure-protocol=TLSv1_2 -q -O "$2" "$1" ||
      die "downloading $1 failed. To install without the network, copy a release archive here and run: sh install.sh --user --tarball-file ARCHIVE"
  else
    die "downloading needs curl or wget, and this machine has neither. Copy a release archive here and run: sh install.sh --user --tarball-file ARCHIVE"
  fi
}

if [ -n "$tarball" ]; then
  [ -f "$tarball" ] || die "$tarball: no such file"
  archive=$tarball
  sum=$(sha256 "$archive")
  name=
  if [ -n "$release_sums" ]; then
    printf '%s\n' "$release_sums" >"$tmp/SHA256SUMS"
    name=$(listed_name "$sum" "$tmp/SHA256SUMS")
  fi
  beside=$(dirname "$archive")/SHA256SUMS
  if [ -z "$name" ] && [ -f "$beside" ]; then
    check_list "$beside" "$beside.sig" "$beside"
    name=$(listed_name "$sum" "$beside")
  fi
  [ -n "$name" ] ||
    die "$archive is in no signed checksum list: it is not this installer's release, and no SHA256SUMS beside it lists it. It was not installed"
else
  host=${package_host:-$release_package_host}
  case $host in
  '' | *[!A-Za-z0-9.:\[\]-]*) die "the package host \"$host\" is not a host name with an optional port" ;;
  esac
  base="https://$host/jov/$channel"
  fetch "$base/SHA256SUMS" "$tmp/SHA256SUMS"
  if [ -z "$release_sums" ] || [ "$(cat "$tmp/SHA256SUMS")" != "$release_sums" ]; then
    fetch "$base/SHA256SUMS.sig" "$tmp/SHA256SUMS.sig"
  fi
  check_list "$tmp/SHA256SUMS" "$tmp/SHA256SUMS.sig" "the checksum list at $base/SHA256SUMS"
  name=$(awk -v a="$arch" '{ n = $2; sub(/^\*/, "", n) } n ~ ("^jov-.*-linux-" a "[.]tar[.]gz$") { print n; exit }' "$tmp/SHA256SUMS")
  [ -n "$name" ] || die "the $channel channel has no release for linux-$arch"
  case $name in *[!A-Za-z0-9._+-]*) die "the checksum list names an archive \"$name\" that this installer does not fetch" ;; esac
  archive=$tmp/$name
  note "Downloading $base/$name"
  fetch "$base/$name" "$archive"
  sum=$(sha256 "$archive")
  [ "$(listed_name "$sum" "$tmp/SHA256SUMS")" = "$name" ] ||
    die "$base/$name does not match its SHA-256 in the checksum list, so nothing was installed"
fi

case $name in
jov-*-linux-"$arch".tar.gz) ;;
jov-*-linux-*.tar.gz) die "$name is a release for another processor; this machine needs linux-$arch" ;;
*) die "$name is not a Jov release archive" ;;
esac
top=${name%.tar.gz}
version=${top#jov-}
version=${version%-linux-"$arch"}

mkdir "$tmp/unpacked"
tar -xzf "$archive" -C "$tmp/unpacked" || die "$archive could not be unpacked"
src=$tmp/unpacked/$top
[ -f "$src/bin/jov" ] || die "$archive has no $top/bin/jov"

# Puts src at dest with mode, replacing dest in one rename; says so only
# when something changed.
put() {
  if [ -f "$2" ] && [ "$(sha256 "$1")" = "$(sha256 "$2")" ]; then
    chmod "$3" "$2"
    return 0
  fi
  d=$(dirname "$2")
  mkdir -p "$d"
  pending=$d/.$(basename "$2").new.$$
  cp "$1" "$pending"
  chmod "$3" "$pending"
  mv -f "$pending" "$2"
  pending=
  note "+ installed $2"
}

if [ $user = 1 ]; then
  [ -n "${HOME:-}" ] || die "HOME is not set, so there is no ~/.local/bin to install in"
  bindir=$HOME/.local/bin
  datadir=${XDG_DATA_HOME:-$HOME/.local/share}
  fishdir=${XDG_CONFIG_HOME:-$HOME/.config}/fish/completions
  terminfodir=$HOME/.terminfo
else
  bindir=$prefix/bin
  datadir=$prefix/share
  fishdir=$datadir/fish/vendor_completions.d
  terminfodir=$datadir/terminfo
fi

note "Installing Jov $version in $bindir"
put "$src/bin/jov" "$bindir/jov" 755
comp=$src/share/completions
put "$comp/jov.bash" "$datadir/bash-completion/completions/jov" 644
put "$comp/_jov" "$datadir/zsh/site-functions/_jov" 644
put "$comp/jov.fish" "$fishdir/jov.fish" 644

if command -v tic >/dev/null 2>&1; then
  mkdir "$tmp/terminfo"
  # Its notes about older tic versions are no concern here.
  if ! tic -x -o "$tmp/terminfo" "$src/share/terminfo/xterm-jov.src" 2>"$tmp/tic.err"; then
    cat "$tmp/tic.err" >&2
    die "tic could not compile the terminfo entry xterm-jov"
  fi
  for f in "$tmp"/terminfo/*/xterm-jov; do
    [ -f "$f" ] || continue
    put "$f" "$terminfodir/$(basename "$(dirname "$f")")/xterm-jov" 644
  done
else
  note "tic was not found, so the terminfo entry xterm-jov was not installed; install ncurses (the tic program) and run the installer again to add it"
fi

"$bindir/jov" version || die "the installed $bindir/jov did not run"
case ":${PATH:-}:" in
*":$bindir:"*) ;;
*) note "$bindir is not on your PATH; add it with: export PATH=\"$bindir:\$PATH\"" ;;
esac
