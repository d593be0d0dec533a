#!/usr/bin/env bash
# The release as a user receives it: signs with a throwaway certificate, then unpacks the zip and
# checks what it holds, its notes, its licences, its checksums and its signatures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "release test: $*" >&2; exit 1; }

openssl rand -hex 16 >"$work/password"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj "/CN=Kelvara release test" -addext extendedKeyUsage=codeSigning 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" \
    -passout "file:$work/password"
KLV_SIGN_PKCS12="$work/cert.p12" KLV_SIGN_PASSWORD_FILE="$work/password" scripts/release \
    >"$work/release.log" 2>&1 || { cat "$work/release.log"; fail "scripts/release failed"; }
grep -q "^release: signed" "$work/release.log" || fail "the release did not say it signed"
grep -q "$(cat "$work/password")" "$work/release.log" && fail "the log shows the password"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows-release/CMakeCache.txt)
name="kelvara-launcher-$version"
(cd build/release && sha256sum -c --quiet SHA256SUMS) || fail "the zip's checksum does not match"
python3 - "build/release/$name.zip" "$name" <<'PY' || fail "the zip's listing is wrong"
import sys, zipfile
archive, name = sys.argv[1], sys.argv[2]
files = {i.filename: i for i in zipfile.ZipFile(archive).infolist() if not i.is_dir()}
want = {f"{name}/{f}" for f in ["pavrino.exe", "pid_report.exe", "使用说明.txt", "INSTALL.txt",
                                 "集成说明.txt", "INTEGRATION.txt", "THIRD_PARTY_NOTICES.txt",
                                 "SHA256SUMS.txt", "samples/start.bat", "samples/stop.bat",
                                 "samples/start-runtime.bat", "samples/stop-runtime.bat",
                                 "samples/config.example.yml"]}
if set(files) != want:
    sys.exit(f"holds {sorted(files)}")
if not files[f"{name}/使用说明.txt"].flag_bits & 0x800:
    sys.exit("the Chinese name is not marked UTF-8")
PY
mkdir "$work/unpacked"
python3 -m zipfile -e "build/release/$name.zip" "$work/unpacked"
cd "$work/unpacked/$name"

sed 's/\r$//' SHA256SUMS.txt | sha256sum -c --quiet || fail "a file's checksum does not match"
[ "$(sed 's/\r$//' SHA256SUMS.txt | wc -l)" = "$(find . -type f ! -name SHA256SUMS.txt | wc -l)" ] ||
    fail "SHA256SUMS.txt does not list every file"
for note in 使用说明.txt 集成说明.txt; do
    [ "$(head -c3 "$note" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "$note has no BOM"
done
for note in 使用说明.txt INSTALL.txt 集成说明.txt INTEGRATION.txt THIRD_PARTY_NOTICES.txt samples/*; do
    [ "$(grep -c $'\r$' "$note")" = "$(wc -l <"$note")" ] || fail "$note has lines without CRLF"
done
for words in "启动失败" "隐藏图标" "SmartScreen" "如何彻底卸载" "SHA256SUMS.txt"; do
    grep -q "$words" 使用说明.txt || fail "使用说明.txt does not mention $words"
done
# Every message the users' note quotes in its error section is one the program has.
sed -n '/^五、/,/^六、/p' 使用说明.txt | sed 's/\r$//' | LC_ALL=C.UTF-8 grep -o '^  “[^”]*”' |
    LC_ALL=C.UTF-8 sed 's/^  “//; s/”$//' |
    while read -r message; do
        fixed=${message%%…*}      # up to an ellipsis that stands for a value
        fixed=${fixed%%N，*}       # or a number
        fixed=${fixed%%N）*}
        fixed=${fixed%%<*}
        grep -rqF -- "$fixed" "$top/launcher" "$top/registry" "$top/platform" ||
            fail "使用说明.txt quotes “$message”, which the program never shows"
    done
# The files the launcher writes, named once (tests/written_files.txt): each is a name of the
# program's own, and both notes list each.
while read -r written; do
    stem=${written%.1}
    stem=${stem%.lock}
    grep -rqF "\"$stem\"" "$top/launcher" "$top/registry" ||
        fail "tests/written_files.txt names $written, which the program does not write"
    for note in 使用说明.txt INSTALL.txt; do
        grep -qF "$written" "$note" || fail "$note does not list $written"
    done
done <"$top/tests/written_files.txt"
sed 's/\r$//' 使用说明.txt | sed -n '/^四、/,/^五、/p' | grep -oE '[A-Za-z_]+\.(json|lock|log|dmp)(\.lock)?' |
    sort -u | while read -r named; do
        grep -qxF "$named" "$top/tests/written_files.txt" ||
            fail "使用说明.txt lists $named, which the program does not write"
    done

# Every component linked into the exes, each with its licence's own words.
notices=THIRD_PARTY_NOTICES.txt
check_section() {
    awk -v title="$1" -v words="$2" '
        /^=+\r?$/ { rule++; next }
        rule % 2 == 1 && index($0, title) == 1 { inside = 1; rule = 1; next }
        inside && rule == 3 { exit }
        inside && rule == 2 && index($0, words) { found = 1 }
        END { exit !found }' "$notices" || fail "$notices: no \"$2\" under $1"
}
# The table of who holds what is read off the link: libyaml is the launcher's alone.
grep -qE $'^  libyaml +MIT +yes +no\r?$' "$notices" ||
    fail "$notices: the table does not say that only pavrino.exe holds libyaml"
grep -qE $'^  nlohmann/json +MIT +yes +yes\r?$' "$notices" ||
    fail "$notices: the table does not say that both programs hold nlohmann/json"
check_section "libyaml" "Permission is hereby granted"
check_section "nlohmann/json" "Permission is hereby granted"
check_section "GCC runtime" "GCC RUNTIME LIBRARY EXCEPTION"
check_section "GNU General Public License" "GNU GENERAL PUBLIC LICENSE"
check_section "mingw-w64 runtime" "winpthreads"
# What neither program links is not named: of GCC, only its two runtime libraries; of mingw-w64,
# its C runtime and winpthreads, none of its tools, headers' own licences or profiling code.
for unlinked in libgfortran libgnat libgomp libobjc libquadmath libatomic libitm libssp \
    libbacktrace "Digital Mars" "GNU Free Documentation License" mingw-w64-tools/ widl \
    gcrt0 tests_pthread libmangle winstorecompat; do
    if grep -qF "$unlinked" "$notices"; then fail "$notices names $unlinked, which neither program links"; fi
done
[ "$(grep -c "GNU GENERAL PUBLIC LICENSE" "$notices")" -eq 1 ] ||
    fail "$notices holds the GPL's text more than once"
# The report program is a console program: none of the window system is in it, and no sockets.
if x86_64-w64-mingw32-objdump -p pid_report.exe | grep -qiE 'DLL Name: (USER32|GDI32|SHELL32|WS2_32)'; then
    fail "pid_report.exe imports the window system or sockets: $(x86_64-w64-mingw32-objdump -p pid_report.exe |
        grep 'DLL Name' | tr -s ' \t' ' ')"
fi
for exe in pavrino.exe pid_report.exe; do
    osslsigncode verify -CAfile "$work/cert.pem" -in "$exe" >/dev/null 2>&1 ||
        fail "$exe's signature does not verify"
done
echo "release test: ok ($(stat -c %s pavrino.exe) B pavrino.exe, $(stat -c %s pid_report.exe) B pid_report.exe)"
