#!/usr/bin/env bash
# wine-e2e.sh WIN_BUILD LINUX_BUILD: the Windows programs end to end under
# Wine, against the Linux build's emulator (vtl-devsim): each emulated
# device's pseudo-terminal is what the Wine prefix's dosdevices/comN links
# to, so vtlflash.exe opens it as \\.\COMN, through Wine's serial driver.
#
#   - an update of a combined image with a second image and boot selection:
#     the flash byte for byte as the plan of vtl-mkimage says, and the same
#     as the Linux build leaves it; standard output the same as Linux's;
#   - -w, -r, -e: data written, read back, erased; output as Linux's;
#   - a mute device: the same failure, within the same bounds;
#   - a busy port: vtl-ports.exe and a second vtlflash.exe say "busy" (Wine
#     itself opens a COM port as often as asked: this is the library's own
#     claim on the port, com_port.h);
#   - Ctrl-C typed on the console (a pseudo-terminal) stops an update;
#   - a remote port (rfc2217:// through ser2net) over Winsock;
#   - vtl-ports.exe lists the port.
#
# Uses WINEPREFIX when it is set (scripts/test-windows.sh makes one), else a
# prefix of its own in the scratch folder. Prints "N passed, N failed" and
# exits non-zero when a check failed.
set -uo pipefail
win=$(realpath "${1:-build-win}")
linux=$(realpath "${2:-build}")
wine=${VTL_WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=-all
work=$(mktemp -d /tmp/vtl-wine-e2e-XXXXXX)
pids=()
own_prefix=
cleanup() {
    # Only the jobs still running: the number of one that has ended may be
    # another program's by now (numbers come round quickly on a busy
    # machine), and a signal to it would stop that program.
    for p in $(jobs -pr); do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    if [ -n "$own_prefix" ]; then "${wine%64}server64" -k >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX=$work/prefix
    own_prefix=1
    "$wine" wineboot -i >/dev/null 2>&1
fi

passed=0
failed=0
check() {  # check NAME COMMAND...: counts the outcome of COMMAND
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok      $name"
    else
        failed=$((failed + 1))
        echo "FAILED  $name"
    fi
}
# The text of a run for comparing: Windows' CR of line ends dropped, the
# port's name on either system (\\.\COM5, the Linux device path) as PORT,
# and the milliseconds a failed synchronisation took as N (they differ
# between any two runs).
normal() {
    tr -d '\r' <"$1" | sed -E -e 's#\\\\\.\\COM[0-9]+#PORT#g' -e "s#$work/[a-z]+#PORT#g" \
        -e 's/[0-9]+ SYNC attempts in [0-9]+ ms/N SYNC attempts in N ms/'
}
same_text() {  # same_text A B: the two runs' output is the same
    if diff <(normal "$1") <(normal "$2") >"$work/diff.txt"; then return 0; fi
    sed 's/^/        /' "$work/diff.txt"
    return 1
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# An emulated device behind a pseudo-terminal $work/NAME, flash $work/NAME.flash.
start_device() {
    local name=$1
    shift
    "$linux/bin/vtl-devsim" --link "$work/$name" --flash "$work/$name.flash" --uid 0123456789abcdef \
        "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 500); do
        grep -q listening "$work/$name.log" 2>/dev/null && return 0
        sleep 0.01
    done
    echo "device $name did not start: $(cat "$work/$name.log")"
    return 1
}
com() { ln -sfn "$work/$2" "$WINEPREFIX/dosdevices/com$1"; }
# Runs the Windows tool; its output in $work/$1.out and .err, status in $work/$1.status.
windows() {
    local tag=$1
    shift
    "$wine" "$win/bin/vtlflash.exe" "$@" >"$work/$tag.out" 2>"$work/$tag.err"
    echo $? >"$work/$tag.status"
}
# The same with the Linux tool, port 5 being the device $LINUX_DEVICE.
linux() {
    local tag=$1
    shift
    VTL_PORT_5=$work/$LINUX_DEVICE "$linux/bin/vtlflash" "$@" >"$work/$tag.out" 2>"$work/$tag.err"
    echo $? >"$work/$tag.status"
}
status_is() { [ "$(cat "$work/$1.status")" = "$2" ] || { cat "$work/$1.err"; false; }; }
contains() { tr -d '\r' <"$work/$1" | grep -qF -- "$2" || { cat "$work/$1"; false; }; }

# Deterministic firmware bytes.
bytes() { python3 -c "import random,sys; random.seed($2); sys.stdout.buffer.write(random.randbytes($1))"; }
mkimage() { "$linux/bin/vtl-mkimage" "$@" >/dev/null; }

echo "=== images"
bytes 8192 1 >"$work/boot1" && bytes 150000 2 >"$work/app1"
bytes 8192 3 >"$work/boot2" && bytes 90000 4 >"$work/app2"
mkimage build -o "$work/main.img" --ota 0x40000,0x1800 \
    --section "boot=$work/boot1,sram=0x20000000" --section "app=$work/app1,sram=0x08000000"
mkimage build -o "$work/second.img" \
    --section "boot=$work/boot1,sram=0x20000000" --section "app=$work/app2,sram=0x08000000"
mkimage combine -o "$work/fw.cimg" "$work/main.img" "$work/second.img"
# What the tool programs from FILE, as vtl-mkimage plans it: main image
# offset and length in the file, second image offset, boot selection address
# and area size.
plan_of() {
    "$linux/bin/vtl-mkimage" info "$1" | grep -o 'tool plan: .*' |
        sed -E 's/.*mainImageOffset (0x[0-9a-fA-F]+), mainImageLength (0x[0-9a-fA-F]+), secondImageOffset (0x[0-9a-fA-F]+), otaAddress (0x[0-9a-fA-F]+), otaSize (0x[0-9a-fA-F]+).*/\1 \2 \3 \4 \5/'
}
read -r main_off main_len second_off ota_addr ota_size < <(plan_of "$work/fw.cimg")
# The flash range [at, at+len) of device NAME equals the file's [from, from+len).
flash_holds() {
    cmp <(tail -c +$(($2 + 1)) "$work/$1.flash" | head -c $(($4))) \
        <(tail -c +$(($3 + 1)) "$5" | head -c $(($4)))
}

echo "=== update of a combined image (second image, boot selection)"
start_device win
start_device lin
com 5 win
LINUX_DEVICE=lin
args=(-u -c 5 -k 3 -s 1)
# From the scratch folder, with the same relative path on both systems, so
# that the lines that name the image are the same.
(cd "$work" && windows update "${args[@]}" -i fw.cimg)
(cd "$work" && linux update.linux "${args[@]}" -i fw.cimg)
check "update: exit status 0" status_is update 0
check "update: Update OK" contains update.out ":Update OK!"
check "update: main image at 0 as planned" flash_holds win 0 "$main_off" "$main_len" "$work/fw.cimg"
second_len=$(($(stat -c %s "$work/fw.cimg") - second_off))
check "update: second image after the boot selection area" \
    flash_holds win $((ota_addr + ota_size)) "$second_off" "$second_len" "$work/fw.cimg"
check "update: the flash is byte for byte what the Linux build leaves" \
    cmp "$work/win.flash" "$work/lin.flash"
check "update: standard output as the Linux build's" same_text "$work/update.out" "$work/update.linux.out"

echo "=== -w, -r, -e"
bytes 100000 9 >"$work/data.bin"
for tool in windows linux; do
    suffix=$([ $tool = linux ] && echo .linux)
    dir=$work/$tool && mkdir -p "$dir"
    path() { if [ $tool = windows ]; then winpath "$1"; else printf '%s' "$1"; fi; }
    $tool "write$suffix" -w 64kb -f "$(path "$work/data.bin")" -a 0x100000 -l 100000 -c 5
    $tool "read$suffix" -r -f "$(path "$dir/back.bin")" -a 0x100000 -l 100000 -c 5
    $tool "erase$suffix" -e 4kb -a 0x100000 -l 4096 -c 5
    $tool "erased$suffix" -r -f "$(path "$dir/erased.bin")" -a 0x100000 -l 4096 -c 5
done
check "-w: exit status 0" status_is write 0
check "-r: reads back what -w wrote" cmp "$work/data.bin" "$work/windows/back.bin"
check "-e: the erased range reads 0xFF" cmp "$work/windows/erased.bin" <(head -c 4096 /dev/zero | tr '\0' '\377')
for step in write read erase erased; do
    check "$step: standard output as the Linux build's" same_text "$work/$step.out" "$work/$step.linux.out"
done

echo "=== a mute device"
start_device mutew --fault mute:100000
start_device mutel --fault mute:100000
com 5 mutew
LINUX_DEVICE=mutel
started=$(date +%s)
windows mute -r -f "$(winpath "$work/mute.bin")" -a 0 -l 4096 -c 5
took_windows=$(($(date +%s) - started))
started=$(date +%s)
linux mute.linux -r -f "$work/mute.bin" -a 0 -l 4096 -c 5
took_linux=$(($(date +%s) - started))
echo "        mute device: Windows ${took_windows} s, Linux ${took_linux} s"
check "mute: the same exit status as Linux" status_is mute "$(cat "$work/mute.linux.status")"
check "mute: not done" test "$(cat "$work/mute.status")" != 0
check "mute: standard output as the Linux build's" same_text "$work/mute.out" "$work/mute.linux.out"
check "mute: ends within the Linux build's time and 10 s" test "$took_windows" -le $((took_linux + 10))

echo "=== a busy port, and vtl-ports"
com 5 win
check "vtl-ports lists the free port" \
    bash -c "'$wine' '$win/bin/vtl-ports.exe' | tr -d '\r' | grep -qx 'port 5  COM5  free'"
# Random flash (nothing for the link to compress) behind a slow device: a
# read of 128 KiB takes 8 s (two blocks of 4 s).
bytes 4194304 7 >"$work/slow.flash"
start_device slow --line-timing --uart-rate 16000
com 6 slow
"$wine" "$win/bin/vtlflash.exe" -r -f "$(winpath "$work/slow.bin")" -a 0 -l 131072 -c 6 \
    >"$work/slow.out" 2>&1 &
holder=$!
pids+=($holder)
for _ in $(seq 300); do
    grep -q '^port 6  COM6  busy' <("$wine" "$win/bin/vtl-ports.exe" 2>/dev/null | tr -d '\r') && break
    sleep 0.1
done
"$wine" "$win/bin/vtl-ports.exe" 2>/dev/null | tr -d '\r' >"$work/ports-busy.txt"
windows busy -r -f "$(winpath "$work/busy.bin")" -a 0 -l 16 -c 6
check "vtl-ports lists the held port as busy" grep -qx 'port 6  COM6  busy' "$work/ports-busy.txt"
check "a second vtlflash is told the port is busy" contains busy.err "busy (another program or worker has it open)"
wait "$holder"
check "the holder's read completed" cmp <(head -c 131072 "$work/slow.flash") "$work/slow.bin"

echo "=== Ctrl-C on the console"
# vtlflash.exe on a pseudo-terminal, which Wine makes its console: Ctrl-C
# typed there reaches the console control handler. The update of a 600 KB
# image through a slow device would take 30 s; Ctrl-C after 3 s stops it at
# the next safe point with 128 + SIGINT, as on Linux.
bytes 600000 11 >"$work/big.app"
mkimage build -o "$work/big.img" --ota 0x180000,0x1000 \
    --section "boot=$work/boot1,sram=0x20000000" --section "app=$work/big.app,sram=0x08000000"
start_device ctrlc --line-timing --uart-rate 20000
com 8 ctrlc
read -r ctrlc_status ctrlc_after < <(cd "$work" && python3 - "$wine" "$win/bin/vtlflash.exe" <<'EOF2'
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], sys.argv[2], "-u", "-c", "8", "-k", "1", "-i", "big.img"])
start = time.time()
sent = None
while True:
    if sent is None and time.time() - start > 3:
        os.write(fd, b"\x03")
        sent = time.time()
    if time.time() - start > 60:
        os.kill(pid, 9)
    if select.select([fd], [], [], 0.1)[0]:
        try:
            if not os.read(fd, 4096):
                break
        except OSError:
            break
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), int(time.time() - (sent or start)))
EOF2
)
echo "        Ctrl-C: exit status $ctrlc_status, ${ctrlc_after} s after it"
check "Ctrl-C: exit status 130 (128 + SIGINT)" test "$ctrlc_status" = 130
check "Ctrl-C: ends within 10 s of it" test "$ctrlc_after" -le 10

echo "=== a remote port (rfc2217:// through ser2net, over Winsock)"
ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
if [ -x "$ser2net" ]; then
    start_device remote
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$work/ser2net.yaml" <<EOF2
connection: &remote
  accepter: telnet(rfc2217),tcp,127.0.0.1,$port
  connector: serialdev,$(realpath "$work/remote"),921600n81,local
EOF2
    "$ser2net" -n -d -c "$work/ser2net.yaml" >"$work/ser2net.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.02
    done
    VTL_PORT_7=rfc2217://127.0.0.1:$port windows remote -u -c 7 -k 3 -i "$(winpath "$work/main.img")"
    check "remote: Update OK through rfc2217://" contains remote.out ":Update OK!"
    # A plain image is programmed whole from flash address 0.
    check "remote: main image at 0" flash_holds remote 0 0 "$(stat -c %s "$work/main.img")" "$work/main.img"
else
    check "remote: ser2net is installed" false
fi

echo "wine e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
