# Debian's WordPress tree, sourced by bash (the bed tests' WordPress helpers,
# src/testsupport/wordpress.cpp, and scripts/main-job-panel.sh):
#
#   unpack_wordpress DIR [ROOT]
#
# Debian's wordpress package sits in the bed image's apt archive without
# being installed (installing it would pull in Apache's PHP module): the
# archived packages of the system at ROOT (default /, the bed itself; an
# image's root from outside it) that wordpress depends on, itself included,
# are unpacked into a scratch directory, and /usr/share/wordpress, without
# Debian's wp-config.php, is copied from there dereferenced into DIR (made
# when missing). Prints the packaged upstream version (6.1.17 of
# 6.1.17+dfsg1-0+deb12u1): whatever the image's archive holds, which moves
# with Debian's point releases, so nothing may expect a version of its own.
unpack_wordpress() {
local dir=$1 root=${2:-} deb scratch f p d l t version
local -a queue
local -A installed=() archived=() wanted=()
deb=$(ls "$root"/var/cache/apt/archives/wordpress_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { echo "the image's apt archive holds no wordpress package" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The packages only archived, by name; the installed ones are already in
# place.
while read -r p; do
  installed[$p]=1
done < <(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }')
for f in "$root"/var/cache/apt/archives/*.deb; do
  p=${f##*/}; p=${p%%_*}
  [ -n "${installed[$p]:-}" ] || archived[$p]=$f
done
# wordpress and what it depends on among them (every alternative that is
# archived), into the scratch directory in the archive's order: the other
# applications the archive keeps (MediaWiki's 37 MB among them) stay packed.
queue=(wordpress)
wanted[wordpress]=1
while [ ${#queue[@]} -gt 0 ]; do
  p=${queue[0]}
  queue=("${queue[@]:1}")
  for d in $(dpkg-deb -f "${archived[$p]}" Pre-Depends Depends |
    sed -E 's/^[A-Za-z-]+: //; s/\([^)]*\)//g; s/:[a-z0-9]+//g; s/[,|]/ /g'); do
    if [ -n "${archived[$d]:-}" ] && [ -z "${wanted[$d]:-}" ]; then
      wanted[$d]=1
      queue+=("$d")
    fi
  done
done
for f in "$root"/var/cache/apt/archives/*.deb; do
  p=${f##*/}; p=${p%%_*}
  [ -z "${wanted[$p]:-}" ] || dpkg-deb -x "$f" "$scratch"
done
# Links into the unpacked packages point at their place in the scratch copy,
# links into the installed ones at their place under ROOT.
find "$scratch" -type l | while read -r l; do
  t=$(readlink "$l")
  case $t in /*)
    if [ -e "$scratch$t" ] || [ -L "$scratch$t" ]; then ln -sfn "$scratch$t" "$l"
    elif [ -n "$root" ] && { [ -e "$root$t" ] || [ -L "$root$t" ]; }; then ln -sfn "$root$t" "$l"; fi ;;
  esac
done
rm -f "$scratch/usr/share/wordpress/wp-config.php"
install -d "$dir"
cp -rL "$scratch/usr/share/wordpress/." "$dir/"
rm -rf "$scratch"
trap - EXIT
version=$(dpkg-deb -f "$deb" Version)
version=${version#*:}
echo "${version%%[+~-]*}"
}
