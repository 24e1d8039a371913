#!/usr/bin/env bash
# Fault rigs: the batch core, through bench/walk_folder, and the program itself, on real kernels
# and file systems that fail the way a user's machine does. Each rig builds its file systems on
# loop devices and FUSE and takes all of it down again, whatever happens.
#
#   run-rigs.sh RIG WALK_FOLDER FAILING_DISK PROGRAM SCREENSHOT_FOLDER
#
#   write_back_error  ext4 on a disk whose writes fail at write-back, a block range of one file
#   out_of_space      btrfs nearly full, and btrfs under a quota group limit
#   truncation        another process truncates a 128 MiB bitmap to half mid-rewrite
#   held_open         a viewer holds a file open, or opens it mid-rewrite
#   crash_states      power cuts during a run, rebuilt from a log of the disk's writes and flushes
#   dropped_pages     a write-back error, and the failed pages dropped from the cache before the put-back
#   refused_for_good  a disk range that refuses every write, then heals
#   lease_taken_back  the walk stopped past the lease-break time, and another program writes the file
#   no_room_folder    btrfs, a file the user owns in a folder the user may not write
#   overlay           overlayfs with the files on the lower layer, and a write between look and rewrite
#   record_trust      the program as root where another user planted a record, owns the home, or a
#                     FIFO or a link stands in for the record or its lock
#   record_histories  records that outlive their disk or folder: disks swapped at one path, a byte copy
#                     elsewhere, a folder copied back after a kill, file-size limits run after run
#
# FAILING_DISK and PROGRAM are "" where they were not built. Exit code 0: passed, 1: failed,
# 77: skipped, with one line saying what is missing.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/gui-display.sh"

rig=$1 shots=$5
# The rigs change folders, so the programs are named from the root.
walk=$(readlink -f "$2") failing_disk=${3:+$(readlink -f "$3")} program=${4:+$(readlink -f "$4")}
files=("/usr/bin/python3" "$here/rig_files.py")
crash_states=("/usr/bin/python3" "$here/crash_states.py")
current_case=""

skip() {
    echo "SKIP: $*"
    exit 77
}

fail() {
    echo "FAILED $rig${current_case:+ ($current_case)}: $*" >&2
    exit 1
}

begin_case() {
    current_case=$1
    echo "== $rig: $current_case"
}

# ---------------------------------------------------------------------------------------------
# What the rig has taken, in order: "process PID", "mount FOLDER", "loop DEVICE". It is given back
# in the opposite order, by release as the rig goes, and at exit whatever happens.

taken=()

give_back() {
    case $1 in
        process\ *) kill "${1#process }" 2>/dev/null; wait "${1#process }" 2>/dev/null ;;
        mount\ *) umount "${1#mount }" || umount -l "${1#mount }" ;;
        loop\ *) losetup -d "${1#loop }" ;;
        setting\ *) local setting=${1#setting }; echo "${setting#* }" >"${setting%% *}" ;;
    esac
}

release() {
    local item kept=()
    give_back "$1"
    for item in "${taken[@]}"; do
        [ "$item" = "$1" ] || kept+=("$item")
    done
    taken=("${kept[@]}")
}

release_all() {
    while [ ${#taken[@]} -gt 0 ]; do
        release "${taken[-1]}"
    done
}

# Not "work": a trap runs inside whatever function was interrupted, and would see that one's
# local of the same name (gui-display.sh has them).
rig_work=$(mktemp -d -t "rig-$rig-XXXXXX")
finish() {
    release_all >/dev/null 2>&1
    stop_test_display
    rm -rf "$rig_work"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

# ---------------------------------------------------------------------------------------------
# What each rig needs.

need_root() {
    [ "$(id -u)" -eq 0 ] || skip "root is needed to attach loop devices and mount file systems"
}

need_loop_devices() {
    [ -e /dev/loop-control ] && losetup --find >/dev/null 2>&1 || skip "no free loop device (/dev/loop-control)"
}

need_fuse() {
    [ -c /dev/fuse ] || skip "no /dev/fuse"
    [ -n "$failing_disk" ] && [ -x "$failing_disk" ] || skip "failing_disk was not built (libfuse3-dev missing)"
}

need_commands() {
    local command
    for command in "$@"; do
        command -v "$command" >/dev/null || skip "$command is not installed"
    done
}

# ---------------------------------------------------------------------------------------------
# File systems.

device=""  # the loop device of the latest image mounted

# Attaches IMAGE to a free loop device and mounts it at FOLDER.
mount_image() {
    local image=$1 folder=$2
    device=$(losetup --find --show "$image") || fail "no loop device for $image"
    taken+=("loop $device")
    mkdir -p "$folder"
    mount "$device" "$folder" || fail "$image would not mount"
    taken+=("mount $folder")
}

# A new, empty IMAGE of SIZE made by mkfs.TYPE with the options after it, mounted at FOLDER.
mount_new_image() {
    local type=$1 size=$2 image=$3 folder=$4
    shift 4
    truncate -s "$size" "$image" && "mkfs.$type" "$@" "$image" >"$rig_work/mkfs.log" 2>&1 \
        || fail "mkfs.$type failed: $(cat "$rig_work/mkfs.log")"
    mount_image "$image" "$folder"
}

# Unmounting drops every cached page of the file system, and detaching the loop device drops its
# own: mounted again, the files hold what the disk holds.
remount_image() {
    local image=$1 folder=$2
    release "mount $folder"
    release "loop $device"
    mount_image "$image" "$folder"
}

# failing_disk passing BACKING through at FOLDER; its control file is FOLDER/.failing-range.
disk_pid=""
start_failing_disk() {
    local backing=$1 folder=$2
    mkdir -p "$backing" "$folder"
    "$failing_disk" "$backing" "$folder" -f >>"$rig_work/failing-disk.log" 2>&1 &
    disk_pid=$!
    taken+=("process $disk_pid")
    wait_until 100 mountpoint -q "$folder" || fail "failing_disk did not mount: $(cat "$rig_work/failing-disk.log")"
    taken+=("mount $folder")
}

stop_failing_disk() {
    local folder=$1
    release "mount $folder"
    release "process $disk_pid"
}

# ---------------------------------------------------------------------------------------------
# Runs and their reports: "stderr: LINE" for each line the program wrote there, then "exit: CODE".

report=$rig_work/report

run_walk() {
    local folder=$1 code
    (cd "$folder" && exec "$walk") >/dev/null 2>"$rig_work/stderr"
    code=$?
    write_report $code
}

write_report() {
    { sed 's/^/stderr: /' "$rig_work/stderr"; echo "exit: $1"; } >"$report"
}

expect_report() {
    printf '%s\n' "$@" >"$rig_work/expected"
    sed 's/^/  /' "$report"
    diff -u --label expected --label "what happened" "$rig_work/expected" "$report" >&2 || fail "not the expected run"
}

# A disk that refuses a range may have had part of it written back, and failed, before the sync:
# under memory pressure the kernel lets those pages go, and they read as the original again, so
# fewer bytes than the range are left converted. The report's "up to N bytes", for any N from one
# byte to MOST, reads as MOST.
left_converted_at_most() {
    local most=$1
    awk -v most="$most" '{
        if (match($0, /up to [0-9]+ bytes/)) {
            left = substr($0, RSTART + 6, RLENGTH - 12) + 0
            if (left > 0 && left <= most) $0 = substr($0, 1, RSTART - 1) "up to " most " bytes" substr($0, RSTART + RLENGTH)
        }
        print
    }' "$report" >"$report.read" && mv "$report.read" "$report"
}

# Runs SETUP, then the helper command after it, until the helper caught the program midway: on a
# loaded machine the program may end before the helper has looked.
run_midway() {
    local setup=$1 attempt
    shift
    for attempt in 1 2 3; do
        "$setup"
        "$@" >"$report" || fail "the run went wrong"
        grep -q "not tried" "$report" || return 0
        echo "  the program ended before it was caught midway (attempt $attempt); again"
    done
}

# Checks the files against their originals in SAVED: NAME=converted, NAME=untouched, either with
# :LENGTH for a file that must hold just the first LENGTH bytes of it.
expect_files() {
    "${files[@]}" expect "$@" || fail "a file came out wrong"
}

# ---------------------------------------------------------------------------------------------
# Rig 1: a disk that fails at write-back. The program's own writes land in the page cache and
# succeed; the errors come when the kernel writes the pages out, at syncfs or fdatasync.

sprites() {
    local index
    for index in $(seq 1 24); do
        printf 'sprite-%02d.bmp=32x32/%d ' "$index" "$index"
    done
}

# A fresh ext4 image on failing_disk at $folder, holding 24 sprites and large.bmp (4 MiB), all on
# disk; $failing is where blocks 384 to 640 of large.bmp lie on it, 1.5 MiB from either end, so
# that no write of the sprites' blocks touches them.
prepare_failing_ext4() {
    start_failing_disk "$rig_work/backing" "$disk"
    rm -f "$disk/ext4.img" "$saved"/*
    mount_new_image ext4 64M "$disk/ext4.img" "$folder" -q -b 4096 -E lazy_itable_init=0,lazy_journal_init=0,nodiscard
    # shellcheck disable=SC2046
    "${files[@]}" write "$saved" "$folder" $(sprites) "large.bmp=2048x2048/9" || fail "could not write the bitmaps"
    sync -f "$folder"
    failing=$("${files[@]}" extent "$folder/large.bmp" 384 640) || fail "could not find large.bmp on the disk"
}

failures_so_far() {
    local _begin _end _mode count
    read -r _begin _end _mode count <"$disk/.failing-range"
    echo "$count"
}

# The whole stack taken down and built up again, so that nothing cached survives.
remount_failing_ext4() {
    release "mount $folder"
    release "loop $device"
    stop_failing_disk "$disk"
    start_failing_disk "$rig_work/backing" "$disk"
    mount_image "$disk/ext4.img" "$folder"
}

expect_sprites_converted_and() {
    local names=() index
    for index in $(seq 1 24); do
        names+=("$(printf 'sprite-%02d.bmp=converted' "$index")")
    done
    expect_files "$saved" "$folder" "${names[@]}" "$@"
}

rig_write_back_error() {
    need_root
    need_loop_devices
    need_fuse
    need_commands mkfs.ext4 filefrag sync
    disk=$rig_work/disk folder=$rig_work/folder saved=$rig_work/saved
    mkdir -p "$saved"

    local mode
    for mode in once always; do
        begin_case "blocks of large.bmp fail $mode at write-back"
        prepare_failing_ext4
        echo "$failing $mode" >"$disk/.failing-range"
        echo "  failing device bytes $failing of large.bmp ($(stat -c %s "$folder/large.bmp") bytes)"
        run_walk "$folder"
        echo "  writes failed at write-back: $(failures_so_far)"
        [ "$(failures_so_far)" -gt 0 ] || fail "no write failed: the rig never reached the disk"
        if [ "$mode" = once ]; then
            expect_report \
                "stderr: walk_folder: large.bmp: the disk did not take the new contents (Input/output error); put back as it was" \
                "exit: 1"
        else
            # What the disk refused stays on record; rig_refused_for_good has the next run end it.
            left_converted_at_most 1048576
            expect_report \
                "stderr: walk_folder: large.bmp: a write failed (Input/output error) and the disk refused part of putting it back:\
 up to 1048576 bytes are still converted; the next run in this folder puts them back once the disk takes writes" \
                "exit: 1"
            # The disk heals: the next run puts the rest back first, and then converts the file.
            echo none >"$disk/.failing-range"
            run_walk "$folder"
            expect_report "exit: 0"
        fi
        # Where the disk took the undo, it holds the original; where it took nothing, it held it all along.
        remount_failing_ext4
        expect_sprites_converted_and "large.bmp=$([ "$mode" = once ] && echo untouched || echo converted)"
        release_all
    done

    if [ -z "$program" ]; then
        echo "== $rig: the program was not built; its run is left out"
        return
    fi
    local command
    for command in Xvfb openbox xdotool dbus-daemon import; do
        command -v $command >/dev/null || { echo "== $rig: $command is not installed; the program's run is left out"; return; }
    done
    begin_case "the program on a disk whose blocks of large.bmp fail once"
    prepare_failing_ext4
    echo "$failing once" >"$disk/.failing-range"
    start_test_display "$rig_work/display" && start_accessibility_bus "$rig_work/display" || fail "no private display"
    /usr/bin/python3 "$here/program_run.py" "$folder" "$program" "$shots" rig-write-back-warning >"$report" \
        || fail "the program's run went wrong: $(cat "$report")"
    stop_test_display
    expect_report \
        "warning: 1 file could not be converted:" \
        "warning: " \
        "warning: large.bmp: the disk did not take the new contents (Input/output error); put back as it was" \
        "warning buttons: OK" \
        "completion box: ' 다 되었습니다. ', buttons: OK" \
        "stderr: transparency: large.bmp: the disk did not take the new contents (Input/output error); put back as it was" \
        "exit: 1"
    remount_failing_ext4
    expect_sprites_converted_and "large.bmp=untouched"
    release_all
}

# ---------------------------------------------------------------------------------------------
# Rig 2: btrfs, where every overwritten block takes new space, nearly full or under a quota that
# statvfs does not show.

free_bytes() {
    df -B1 --output=avail "$1" | tail -1 | tr -d ' '
}

referenced_bytes() {
    btrfs filesystem sync "$1" && btrfs qgroup show --raw "$1" | awk '$1 == "0/5" { print $2 }'
}

# A fresh 300 MiB btrfs at $folder with sprite.bmp and big.bmp (64 MiB) on disk; with a quota
# group when asked.
prepare_btrfs() {
    rm -f "$rig_work/btrfs.img"
    mount_new_image btrfs 300M "$rig_work/btrfs.img" "$folder" -q
    if [ "${1:-}" = quota ]; then
        btrfs quota enable "$folder" || fail "btrfs quota enable failed"
    fi
    cp "$saved/sprite.bmp" "$saved/big.bmp" "$folder/" && sync -f "$folder" || fail "could not copy the bitmaps"
}

rig_out_of_space() {
    need_root
    need_loop_devices
    need_commands mkfs.btrfs btrfs
    folder=$rig_work/folder saved=$rig_work/saved
    mkdir -p "$saved" "$rig_work/scratch"
    "${files[@]}" write "$saved" "$rig_work/scratch" "sprite.bmp=32x32/9" "big.bmp=8192x8192/9" \
        || fail "could not write the bitmaps"
    rm -rf "$rig_work/scratch"
    local rewrite=$((64 * 1024 * 1024 + 8192))  # the blocks the rewrite of big.bmp touches

    begin_case "the disk nearly full"
    prepare_btrfs
    dd if=/dev/zero of="$folder/filler" bs=1M status=none 2>/dev/null  # until the disk is full
    sync -f "$folder"
    truncate -s -20M "$folder/filler" && btrfs filesystem sync "$folder" >/dev/null
    echo "  free space: $(free_bytes "$folder") bytes; the rewrite needs $rewrite"
    run_walk "$folder"
    expect_report \
        "stderr: walk_folder: big.bmp: too little free space on its disk to rewrite it (No space left on device); left as it was" \
        "exit: 1"
    remount_image "$rig_work/btrfs.img" "$folder"
    expect_files "$saved" "$folder" "sprite.bmp=converted" "big.bmp=untouched"
    release_all

    begin_case "a quota with no room for the rewrite's undo"
    prepare_btrfs quota
    btrfs qgroup limit $(($(referenced_bytes "$folder") + 16 * 1024 * 1024)) "$folder" || fail "btrfs qgroup limit failed"
    echo "  free space: $(free_bytes "$folder") bytes; the quota allows 16 MiB more"
    run_walk "$folder"
    expect_report \
        "stderr: walk_folder: big.bmp: too little free space on its disk to rewrite it (Disk quota exceeded); left as it was" \
        "exit: 1"
    remount_image "$rig_work/btrfs.img" "$folder"
    expect_files "$saved" "$folder" "sprite.bmp=converted" "big.bmp=untouched"
    release_all

    begin_case "a quota that runs out part-way through the rewrite"
    prepare_btrfs quota
    btrfs qgroup limit $(($(referenced_bytes "$folder") + rewrite + 20 * 1024 * 1024)) "$folder" \
        || fail "btrfs qgroup limit failed"
    echo "  free space: $(free_bytes "$folder") bytes; the quota allows the room for the undo and 20 MiB more"
    run_walk "$folder"
    echo "  referenced afterwards: $(referenced_bytes "$folder") bytes"
    expect_report \
        "stderr: walk_folder: big.bmp: a read or write failed (Disk quota exceeded); put back as it was" \
        "exit: 1"
    remount_image "$rig_work/btrfs.img" "$folder"
    expect_files "$saved" "$folder" "sprite.bmp=converted" "big.bmp=untouched"
    release_all

    begin_case "a quota with room for the rewrite and its undo"
    prepare_btrfs quota
    btrfs qgroup limit $(($(referenced_bytes "$folder") + 2 * rewrite + 1024 * 1024)) "$folder" \
        || fail "btrfs qgroup limit failed"
    run_walk "$folder"
    expect_report "exit: 0"
    remount_image "$rig_work/btrfs.img" "$folder"
    expect_files "$saved" "$folder" "sprite.bmp=converted" "big.bmp=converted"
    release_all
}

# ---------------------------------------------------------------------------------------------
# Rig 3: another process truncates a 128 MiB bitmap to half while it is rewritten. The owner's
# rewrite holds a write lease; another user's cannot have one (no CAP_LEASE), and watches instead.

restore_big() {
    cp "$saved/big.bmp" "$folder/big.bmp" && chmod 666 "$folder/big.bmp" && sync -f "$folder" || fail "could not copy big.bmp"
}

rig_truncation() {
    need_root
    need_loop_devices
    need_commands mkfs.ext4 setpriv truncate
    folder=$rig_work/folder saved=$rig_work/saved
    mkdir -p "$saved"
    mount_new_image ext4 400M "$rig_work/ext4.img" "$folder" -q -b 4096 -E lazy_itable_init=0,lazy_journal_init=0,nodiscard
    "${files[@]}" write "$saved" "$folder" "big.bmp=16384x8192/9" || fail "could not write the bitmap"
    # Another user must reach the program and the folder.
    install -m 755 "$walk" "$rig_work/walk_folder"
    chmod 755 "$rig_work" "$folder"
    local half=$((64 * 1024 * 1024)) nobody=65534

    # Each user keeps the record of the rewrites in a folder of their own.
    mkdir -p "$rig_work/state-owner" "$rig_work/state-other"
    chown $nobody "$rig_work/state-other"
    local who how user
    for who in owner other; do
        export XDG_STATE_HOME=$rig_work/state-$who
        for how in coreutils call; do
            begin_case "$who's rewrite, truncated by $([ $how = coreutils ] && echo "coreutils truncate" || echo "truncate(2)")"
            user=$([ $who = other ] && echo $nobody)
            # shellcheck disable=SC2086
            run_midway restore_big "${files[@]}" truncate-midway "$folder" big.bmp $half $how "$rig_work/walk_folder" $user
            case $who/$how in
                owner/coreutils)
                    expect_report "exit: 0" "truncate: broke the lease, exit 1; truncate: cannot open 'big.bmp'\
 for writing: Resource temporarily unavailable"
                    expect_files "$saved" "$folder" "big.bmp=converted" ;;
                owner/call)
                    # It waited for the lease: the rewrite ran to its end and saw no change.
                    expect_report "exit: 0" "truncate: broke the lease, exit 0"
                    expect_files "$saved" "$folder" "big.bmp=converted:$half" ;;
                other/*)
                    expect_report \
                        "stderr: walk_folder: big.bmp: was changed by another program meanwhile; left as that program made it" \
                        "exit: 1" "truncate: exit 0"
                    expect_files "$saved" "$folder" "big.bmp=untouched:$half" ;;
            esac
        done
    done
    release_all
}

# ---------------------------------------------------------------------------------------------
# Rig 4: a viewer that has a file open, and one that opens it mid-rewrite.

holds_open() {
    local pid=$1 path=$2 fd
    for fd in /proc/"$pid"/fd/*; do
        [ "$(readlink "$fd")" = "$path" ] && return 0
    done
    return 1
}

rig_held_open() {
    folder=$rig_work/folder saved=$rig_work/saved
    mkdir -p "$folder" "$saved"

    begin_case "a viewer holds held.bmp open"
    "${files[@]}" write "$saved" "$folder" "held.bmp=64x64/9" "free.bmp=64x64/9" || fail "could not write the bitmaps"
    tail -f "$folder/held.bmp" >/dev/null &
    local viewer=$!
    taken+=("process $viewer")
    wait_until 100 holds_open $viewer "$folder/held.bmp" || fail "the viewer did not open held.bmp"
    run_walk "$folder"
    release "process $viewer"
    expect_report "stderr: walk_folder: held.bmp: is open in another program; left as it was" "exit: 1"
    expect_files "$saved" "$folder" "held.bmp=untouched" "free.bmp=converted"

    begin_case "a viewer opens big.bmp mid-rewrite"
    rm -f "$folder"/*.bmp
    "${files[@]}" write "$saved" "$folder" "big.bmp=8192x8192/9" || fail "could not write the bitmap"
    run_midway restore_big "${files[@]}" open-midway "$folder" big.bmp "$walk" "$saved"
    # The viewer's open waits for the lease, so it reads the whole file converted, never half.
    expect_report "exit: 0" "viewer: read the file converted"
    expect_files "$saved" "$folder" "big.bmp=converted"
}

# ---------------------------------------------------------------------------------------------
# Rig 5: power cuts. ext4 on a disk that logs every write and flush; a run of the walk on sprites
# and a big file, and one on a crowd of sprites, with the record on the same disk; then disks as a
# cut at a flush leaves them, each with a random half of the later writes' sectors, repaired by
# e2fsck and one more run.

crash_sprites() {
    local index
    for index in $(seq 1 20); do
        printf 'small-%02d.bmp=64x64/%d large-%02d.bmp=200x200/%d ' "$index" "$index" "$index" $((index + 100))
    done
}

# A crowd of sprites for three groups of rewrites, so that a cut comes while earlier groups are
# written and synced beside the walk.
crowd_sprites() {
    local index
    for index in $(seq 1 1300); do
        printf 'crowd-%04d.bmp=16x16/%d ' "$index" $((index % 200 + 1))
    done
}

# A run of the walk on ext4 over a disk that logs every write and flush, then STATES crash states
# rebuilt from that log, all in RIG_WORK/NAME; the files are rig_files.py write's NAME=SIZE/KEY
# words after STATES.
crash_run() {
    local name=$1 states=$2
    shift 2
    local work=$rig_work/$name
    local disk=$work/disk folder=$work/folder saved=$work/saved
    mkdir -p "$saved"

    begin_case "$name: a run of the walk, every write and flush logged"
    start_failing_disk "$work/backing" "$disk"
    # Groups of 32 MiB, so that a backup superblock lies at block 8192.
    mount_new_image ext4 96M "$disk/ext4.img" "$folder" -q -b 4096 -g 8192 -E lazy_itable_init=0,lazy_journal_init=0,nodiscard
    mkdir -p "$folder/sprites" "$folder/state"
    "${files[@]}" write "$saved" "$folder/sprites" "$@" || fail "could not write the bitmaps"
    # Unmounted, the image is the disk as it was before the run; every write from the mount on is logged.
    release "mount $folder"
    release "loop $device"
    cp "$work/backing/ext4.img" "$work/base.img" || fail "could not copy the image"
    echo "$work/write.log" >"$disk/.write-log" || fail "failing_disk would not log"
    mount_image "$disk/ext4.img" "$folder"
    "${crash_states[@]}" run "$walk" "$folder/sprites" "$folder/state" "$work/reported.json" \
        || fail "the logged run went wrong"
    release "mount $folder"
    release "loop $device"
    echo none >"$disk/.write-log"
    stop_failing_disk "$disk"

    # RIG_KEEP=FOLDER keeps what a state is rebuilt from (crash_states.py build), to look at one by hand.
    if [ -n "${RIG_KEEP:-}" ]; then
        mkdir -p "$RIG_KEEP/$name"
        cp -r "$work/base.img" "$work/write.log" "$work/reported.json" "$saved" "$RIG_KEEP/$name/"
    fi
    begin_case "$name: crash states rebuilt from the log"
    "${crash_states[@]}" replay "$work/base.img" "$work/write.log" "$work/reported.json" "$saved" \
        "$folder" sprites state "$walk" "$states" || fail "a crash state came out wrong"
}

rig_crash_states() {
    need_root
    need_loop_devices
    need_fuse
    need_commands mkfs.ext4 e2fsck
    # shellcheck disable=SC2046
    crash_run sprites-and-big 80 $(crash_sprites) "big.bmp=4096x6144/9"
    # shellcheck disable=SC2046
    crash_run crowd 40 $(crowd_sprites)
}

# ---------------------------------------------------------------------------------------------
# Rig 6: a write-back error whose failed pages leave the page cache before the put-back: it must
# go by what the disk holds, not by what the cache held. failing_disk stops the walk (SIGSTOP)
# as it fails the write; the walk is in its sync then, and stops once the sync returns, before its
# next step; the caches are dropped, and the walk goes on.

process_state() {
    awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null
}

is_stopped() {
    [ "$(process_state "$1")" = T ]
}

# Stopped, or ended (a zombie until it is waited for).
stopped_or_ended() {
    case $(process_state "$1") in T | Z | "") return 0 ;; *) return 1 ;; esac
}

rig_dropped_pages() {
    need_root
    need_loop_devices
    need_fuse
    need_commands mkfs.ext4 filefrag sync
    [ -w /proc/sys/vm/drop_caches ] || skip "/proc/sys/vm/drop_caches cannot be written"
    disk=$rig_work/disk folder=$rig_work/folder saved=$rig_work/saved
    mkdir -p "$saved"

    begin_case "blocks of large.bmp fail once at write-back, and the cache drops them"
    prepare_failing_ext4
    echo "  failing device bytes $failing of large.bmp"
    # The range is set by the walk's own process, so that failing_disk knows whom to stop.
    (cd "$folder" && XDG_STATE_HOME=$rig_work/state exec sh -c 'echo "$0 once $$" >"$1" && exec "$2"' \
        "$failing" "$disk/.failing-range" "$walk") >/dev/null 2>"$rig_work/stderr" &
    local walker=$! code
    taken+=("process $walker")
    wait_until 600 stopped_or_ended $walker && is_stopped $walker || fail "the walk was never stopped at the failing write-back"
    echo 1 >/proc/sys/vm/drop_caches
    echo "  the walk stopped at the failed write-back; caches dropped"
    kill -CONT $walker
    wait $walker
    code=$?
    release "process $walker"
    write_report $code
    expect_report \
        "stderr: walk_folder: large.bmp: the disk did not take the new contents (Input/output error); put back as it was" \
        "exit: 1"
    remount_failing_ext4
    expect_sprites_converted_and "large.bmp=untouched"
    release_all
}

# ---------------------------------------------------------------------------------------------
# Rig 7: a disk range that refuses every write (a stick pulled out, a share gone), then heals.
# The put-back keeps the file on record; the next run, once the disk takes writes, ends it.

rig_refused_for_good() {
    need_root
    need_loop_devices
    need_fuse
    need_commands mkfs.ext4 filefrag sync
    disk=$rig_work/disk folder=$rig_work/folder saved=$rig_work/saved
    mkdir -p "$saved"
    export XDG_STATE_HOME=$rig_work/state

    begin_case "blocks of large.bmp refuse every write"
    prepare_failing_ext4
    echo "$failing always" >"$disk/.failing-range"
    echo "  failing device bytes $failing of large.bmp, for good"
    run_walk "$folder"
    echo "  writes failed at write-back: $(failures_so_far)"
    left_converted_at_most 1048576
    expect_report \
        "stderr: walk_folder: large.bmp: a write failed (Input/output error) and the disk refused part of putting it back:\
 up to 1048576 bytes are still converted; the next run in this folder puts them back once the disk takes writes" \
        "exit: 1"

    begin_case "the disk heals, and the walk runs again"
    echo none >"$disk/.failing-range"
    run_walk "$folder"
    expect_report "exit: 0"
    remount_failing_ext4
    expect_sprites_converted_and "large.bmp=converted"
    release_all

    # Above, the disk never took the converted bytes it refuses. Here it takes them, and refuses
    # only their put-back: blocks 64 to 128 of large.bmp go out converted before the write-back
    # fails further on (a file's pages go out in order), and refuse every write from then on.
    begin_case "blocks of large.bmp take the conversion and refuse its put-back"
    prepare_failing_ext4
    local refusing walker
    refusing=$("${files[@]}" extent "$folder/large.bmp" 64 128) || fail "could not find large.bmp on the disk"
    (cd "$folder" && exec sh -c 'echo "$0 once $$" >"$1" && exec "$2"' "$failing" "$disk/.failing-range" "$walk") \
        >/dev/null 2>"$rig_work/stderr" &
    walker=$!
    taken+=("process $walker")
    wait_until 600 stopped_or_ended $walker && is_stopped $walker || fail "the walk was never stopped at the failing write-back"
    echo "$refusing always" >"$disk/.failing-range"
    kill -CONT $walker
    wait $walker
    write_report $?
    release "process $walker"
    expect_report \
        "stderr: walk_folder: large.bmp: a write failed (Input/output error) and the disk refused part of putting it back:\
 up to 262144 bytes are still converted; the next run in this folder puts them back once the disk takes writes" \
        "exit: 1"

    begin_case "the disk heals; with the cache gone, the next run has only the record and the disk"
    echo none >"$disk/.failing-range"
    remount_failing_ext4
    # On the disk now: the original, but for the converted blocks it would not take back.
    expect_sprites_converted_and "large.bmp=damaged"
    run_walk "$folder"
    expect_report "exit: 0"
    remount_failing_ext4
    expect_sprites_converted_and "large.bmp=converted"
    release_all
}

# ---------------------------------------------------------------------------------------------
# Rig 8: the walk stopped (SIGSTOP, a debugger) longer than the lease-break time while it rewrites
# a big file: the kernel takes the lease back, and another program writes the file meanwhile.

# Sets the kernel setting at PATH to VALUE until the rig ends.
set_for_rig() {
    local path=$1 value=$2
    taken+=("setting $path $(cat "$path")")
    echo "$value" >"$path" || fail "could not set $path"
}

rig_lease_taken_back() {
    need_root
    [ -w /proc/sys/fs/lease-break-time ] || skip "/proc/sys/fs/lease-break-time cannot be written"
    folder=$rig_work/folder saved=$rig_work/saved
    mkdir -p "$folder" "$saved"
    export XDG_STATE_HOME=$rig_work/state
    "${files[@]}" write "$saved" "$folder" "big.bmp=8192x8192/9" || fail "could not write the bitmap"
    set_for_rig /proc/sys/fs/lease-break-time 1

    # Recorded whole before its first write: each chunk is checked against the record once the
    # break is noticed. Past 256 MiB, recorded window by window: the windows not yet recorded are
    # not recorded at all once the lease may have been taken back.
    local name
    for name in big.bmp huge.bmp; do
        [ "$name" = big.bmp ] || "${files[@]}" write "$saved" "$folder" "huge.bmp=16384x16400/9" \
            || fail "could not write the bitmap"
        begin_case "stopped 8 MiB into $name; another program writes at 48 MiB"
        "${files[@]}" write-while-stopped "$folder" "$name" "$walk" "$saved" $((48 << 20)) >"$report" \
            || fail "the run went wrong: $(cat "$report")"
        expect_report \
            "stderr: walk_folder: $name: was changed by another program meanwhile; left as that program made it" \
            "exit: 1" \
            "writer: exit 0, waited for the lease" \
            "file: its original with the other program's bytes"
        rm -f "$folder/$name"
    done
}

# ---------------------------------------------------------------------------------------------
# Rig 9: btrfs, where a rewrite needs room for its put-back, and a user's file in a folder the
# user may not write, where no room can be held.

rig_no_room_folder() {
    need_root
    need_loop_devices
    need_commands mkfs.btrfs setpriv
    folder=$rig_work/folder saved=$rig_work/saved
    mkdir -p "$saved"
    local nobody=65534 locked=$rig_work/folder/locked
    mount_new_image btrfs 300M "$rig_work/btrfs.img" "$folder" -q
    mkdir -m 755 "$locked" "$rig_work/state"
    "${files[@]}" write "$saved" "$locked" "big.bmp=4096x4096/9" || fail "could not write the bitmap"
    chown $nobody:$nobody "$locked/big.bmp" "$rig_work/state" && chmod 644 "$locked/big.bmp" && sync -f "$folder"
    # The user must reach the program, the folder and a record folder of their own.
    install -m 755 "$walk" "$rig_work/walk_folder"
    chmod 755 "$rig_work" "$folder"

    begin_case "the user's big.bmp in a root folder of mode 755"
    (cd "$locked" && XDG_STATE_HOME=$rig_work/state exec setpriv --reuid=$nobody --regid=$nobody --clear-groups \
        "$rig_work/walk_folder") >/dev/null 2>"$rig_work/stderr"
    write_report $?
    expect_report \
        "stderr: walk_folder: big.bmp: no room could be held on its disk for putting it back should the disk fill up\
 (Permission denied); left as it was" \
        "exit: 1"
    remount_image "$rig_work/btrfs.img" "$folder"
    expect_files "$saved" "$locked" "big.bmp=untouched"
    release_all
}

# ---------------------------------------------------------------------------------------------
# Rig 10: overlayfs (live sessions, containers) with the files on its lower layer: the first open
# for writing copies a file up, which changes its ctime but is nobody's write.

mount_overlay() {
    local layers=$rig_work/layers
    mkdir -p "$layers"
    mount -t tmpfs rig-layers "$layers" || fail "tmpfs would not mount"
    taken+=("mount $layers")
    mkdir -p "$layers/lower" "$layers/upper" "$layers/work" "$folder"
    "${files[@]}" write "$saved" "$layers/lower" "$@" || fail "could not write the bitmaps"
    mount -t overlay rig-overlay -o "lowerdir=$layers/lower,upperdir=$layers/upper,workdir=$layers/work" "$folder" \
        || fail "overlayfs would not mount"
    taken+=("mount $folder")
}

rig_overlay() {
    need_root
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlayfs"
    folder=$rig_work/folder saved=$rig_work/saved
    mkdir -p "$saved"
    export XDG_STATE_HOME=$rig_work/state

    begin_case "sprites and a big file on the lower layer"
    local names=() index
    for index in $(seq 1 20); do
        names+=("$(printf 'sprite-%02d.bmp=64x64/%d' "$index" "$index")")
    done
    mount_overlay "${names[@]}" "big.bmp=4096x4096/9"
    run_walk "$folder"
    expect_report "exit: 0"
    expect_files "$saved" "$folder" "${names[@]//=*/=converted}" "big.bmp=converted"
    expect_files "$saved" "$rig_work/layers/lower" "${names[@]//=*/=untouched}" "big.bmp=untouched"
    release_all

    begin_case "another program writes big.bmp between the look at its header and the rewrite"
    rm -rf "$rig_work/state"
    mount_overlay "big.bmp=4096x4096/9"
    "${files[@]}" write-at-update "$folder" big.bmp "$walk" "$saved" $((8 << 20)) >"$report" \
        || fail "the run went wrong: $(cat "$report")"
    expect_report \
        "stderr: walk_folder: big.bmp: was changed by another program meanwhile; left as that program made it" \
        "exit: 1" \
        "writer: wrote a byte as the program opened the file for the rewrite" \
        "file: its original with the other program's byte"
    release_all
}

# ---------------------------------------------------------------------------------------------
# The program itself, through its launcher with no window. Each run is bounded: one that blocks
# fails the rig. Its report: "stdout: LINE", then "stderr: LINE", for each line it wrote there,
# then "exit: CODE".

launcher=""
need_launcher() {
    [ -n "$program" ] || skip "the program was not built"
    launcher=$(dirname "$program")/transparency-in-folder
    [ -x "$launcher" ] || skip "transparency-in-folder was not built"
    # No box: whatever the program has to say, it says on stderr.
    unset DISPLAY WAYLAND_DISPLAY
}

run_limit=60  # seconds: the longest run here takes a few

# Runs COMMAND... through env, so that VAR=VALUE words and -u VAR may come first.
run_program() {
    local code
    timeout -k 5 $run_limit env "$@" >"$rig_work/stdout" 2>"$rig_work/stderr"
    code=$?
    [ $code -ne 124 ] && [ $code -ne 137 ] || fail "the run had not ended after $run_limit s: $*"
    { sed 's/^/stdout: /' "$rig_work/stdout"; sed 's/^/stderr: /' "$rig_work/stderr"; echo "exit: $code"; } >"$report"
}

same_bytes() {
    cmp -s "$1" "$2" || fail "$2 is not as it was"
}

# Every entry under FOLDER with its owner, mode and kind, and each regular file's checksum: a run
# that made, removed or changed anything there changes the listing.
listing() {
    (cd "$1" && find . -printf '%p %u %m %y\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# The one record in FOLDER; fails where there is none, or more.
only_record() {
    local found=("$1"/*.record)
    [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] && echo "${found[0]}"
}

expect_listing() {
    listing "$1" >"$rig_work/listing.now"
    diff -u --label before --label after "$2" "$rig_work/listing.now" >&2 || fail "the run changed what is in $1"
}

# ---------------------------------------------------------------------------------------------
# Rig 11: the record turned against a file. Root runs the program where what the record trusts
# is not root's own: a state folder another user made, holding a record they planted that names
# root's folder and a rewrite cut short of a root file outside it; another user's home; a FIFO
# or a link in place of the record or its lock.

stranger=4242  # a plain uid: no account is needed to own files

as_stranger() {
    setpriv --reuid=$stranger --regid=$stranger --clear-groups "$@"
}

restore_folder() {
    cp "$saved"/* "$folder/" || fail "could not copy the bitmaps back"
}

restore_and_forget() {
    restore_folder
    rm -rf "$XDG_STATE_HOME"
}

# The state folders another user leaves where root's run looks for its records: HOME holds
# "transparency", made by the stranger as a link to their folder THEIRS or as a folder of theirs,
# with the planted record in it. HOME is shared (mode 1777, root's, like /tmp), or root's own.
plant_state() {
    local home=$1 kind=$2 theirs=$3 shape=$4 records
    rm -rf "$home" "$theirs"
    if [ "$kind" = shared ]; then
        mkdir -m 1777 "$home"
    else
        mkdir -m 755 "$home"
    fi
    mkdir -m 700 "$theirs" && chown $stranger:$stranger "$theirs"
    records=$theirs
    # In a shared folder the stranger makes it; in root's, it is as if they had when they could.
    if [ "$kind" = shared ] && [ "$shape" = link ]; then
        as_stranger ln -s "$theirs" "$home/transparency"
    elif [ "$kind" = shared ]; then
        records=$home/transparency
        as_stranger mkdir -m 700 "$records"
    elif [ "$shape" = link ]; then
        ln -s "$theirs" "$home/transparency" && chown -h $stranger:$stranger "$home/transparency"
    else
        records=$home/transparency
        mkdir -m 700 "$records" && chown $stranger:$stranger "$records"
    fi || fail "could not make $home/transparency as uid $stranger"
    cp "$rig_work/planted"/* "$records/" && chown $stranger:$stranger "$records"/* || fail "could not plant the record"
}

rig_record_trust() {
    need_root
    need_launcher
    need_commands setpriv mkfifo cmp timeout
    local place=$rig_work/place
    saved=$rig_work/saved folder=$rig_work/place/folder
    mkdir -p "$folder" "$saved"
    # The stranger must reach their folders in it.
    chmod 755 "$rig_work" "$place"
    local names=(sprite-1.bmp=32x32/3 sprite-2.bmp=64x64/7 big.bmp=8192x8192/9)
    "${files[@]}" write "$saved" "$folder" "${names[@]}" || fail "could not write the bitmaps"
    local untouched=("${names[@]//=*/=untouched}")

    begin_case "a genuine record of root's folder, cut inside big.bmp, turned on ../rootfile"
    export XDG_STATE_HOME=$rig_work/making
    run_midway restore_and_forget "${files[@]}" kill-midway "$folder" big.bmp 8 "$launcher" -q --no-window "$folder"
    expect_report "kill: 8 MiB into big.bmp"
    # rootfile holds big.bmp as the kill left it: a broken trust would finish converting it.
    cp "$folder/big.bmp" "$place/rootfile" && cp "$place/rootfile" "$rig_work/rootfile.saved" || fail "no rootfile"
    local made
    made=$(only_record "$XDG_STATE_HOME/transparency") || fail "the killed run left no record, or more than one"
    "${files[@]}" plant-rewrite "$made" big.bmp "$place/rootfile" ../rootfile || fail "could not plant the rewrite"
    mkdir "$rig_work/planted" && mv "$XDG_STATE_HOME"/transparency/* "$rig_work/planted/" && rm -rf "$XDG_STATE_HOME"
    restore_folder
    echo "  planted: $(cd "$rig_work/planted" && echo *)"

    local row home kind shape theirs=$place/theirs
    for row in "shared link" "shared folder" "own link" "own folder"; do
        read -r kind shape <<<"$row"
        begin_case "XDG_STATE_HOME $kind ($([ "$kind" = shared ] && echo 1777 || echo 755)); transparency in it a $shape of uid $stranger"
        home=$place/$kind
        plant_state "$home" "$kind" "$theirs" "$shape"
        listing "$place" >"$rig_work/listing.before"
        run_program XDG_STATE_HOME="$home" "$launcher" -q --no-window "$folder"
        if [ "$kind" = shared ]; then
            expect_report "stderr: transparency-in-folder: $folder: $home, where the tool keeps its records, is a symbolic\
 link or no folder, or other users may write to it; nothing was converted" "exit: 2"
        else
            expect_report "stderr: transparency-in-folder: $folder: $home/transparency, where the tool keeps its records,\
 belongs to another user; nothing was converted (run the tool as that user, or set XDG_STATE_HOME to a folder of your own)" \
                "exit: 2"
        fi
        expect_files "$saved" "$folder" "${untouched[@]}"
        same_bytes "$rig_work/rootfile.saved" "$place/rootfile"
        # The listing holds the planted record and lock, their owner and their checksums.
        expect_listing "$place" "$rig_work/listing.before"
    done
    rm -rf "$place/shared" "$place/own" "$theirs" "$rig_work/planted"

    # Root with a user's HOME (sudo without -H): what it would make there, the user could not
    # remove, and the next run of their own would be refused.
    home=$place/their-home
    local where
    for where in "" .local .local/state; do
        begin_case "HOME a home of uid $stranger${where:+ with $where of theirs}, no XDG_STATE_HOME"
        rm -rf "$home"
        mkdir -m 755 "$home" && chown $stranger:$stranger "$home"
        [ -z "$where" ] || as_stranger mkdir -p -m 700 "$home/$where" || fail "the stranger could not make $where"
        listing "$home" >"$rig_work/listing.before"
        run_program -u XDG_STATE_HOME HOME="$home" "$launcher" -q --no-window "$folder"
        expect_report "stderr: transparency-in-folder: $folder: $home${where:+/$where}, where the tool keeps its records,\
 belongs to another user; nothing was converted (run the tool as that user, or set XDG_STATE_HOME to a folder of your own)" \
            "exit: 2"
        expect_files "$saved" "$folder" "${untouched[@]}"
        expect_listing "$home" "$rig_work/listing.before"
    done
    rm -rf "$home"

    # A folder of sprites whose record's name is learnt from a run while it was empty: the lock
    # stays behind it.
    folder=$place/sprites
    mkdir "$folder"
    export XDG_STATE_HOME=$rig_work/state
    local records=$XDG_STATE_HOME/transparency base
    run_program "$launcher" -q --no-window "$folder"
    expect_report "exit: 0"
    base=$(cd "$records" && ls -- *.lock) && base=${base%.lock} || fail "the run left no lock"
    names=(sprite-1.bmp=32x32/3 sprite-2.bmp=64x64/7)
    "${files[@]}" write "$saved" "$folder" "${names[@]}" || fail "could not write the bitmaps"
    untouched=("${names[@]//=*/=untouched}")
    cp "$saved/sprite-1.bmp" "$place/rootfile"
    cp "$place/rootfile" "$rig_work/rootfile.saved"

    # What is put in the record folder beside the lock, or in its place, and what the run must
    # say of it: a name there, or "converted" for a run that converts every file.
    local plants=(
        "a FIFO as the record|mkfifo $base.record|$base.record"
        "a FIFO as the lock|rm $base.lock && mkfifo $base.lock|$base.lock"
        "a FIFO under another folder's record name|mkfifo 0-0-0-00000000.record|converted"
        "the record a link to a root file|ln -s $place/rootfile $base.record|$base.record"
        "the lock a link to a root file|rm $base.lock && ln -s $place/rootfile $base.lock|$base.lock"
        "the lock a link to a root path that does not exist|rm $base.lock && ln -s $place/made-through-link $base.lock|$base.lock"
    )
    local plant what make told
    for plant in "${plants[@]}"; do
        IFS='|' read -r what make told <<<"$plant"
        begin_case "$what"
        rm -rf "$records" && mkdir -m 700 "$records" && install -m 600 /dev/null "$records/$base.lock"
        restore_folder
        (cd "$records" && eval "$make") || fail "could not plant: $make"
        listing "$records" >"$rig_work/listing.before"
        run_program "$launcher" -q --no-window "$folder"
        if [ "$told" = converted ]; then
            expect_report "exit: 0"
            expect_files "$saved" "$folder" "${names[@]//=*/=converted}"
            [ -p "$records/0-0-0-00000000.record" ] || fail "the FIFO is gone"
        else
            expect_report "stderr: transparency-in-folder: $folder: $records/$told, where the record of its rewrites\
 belongs, is not a regular file of yours; nothing in this folder was changed" "exit: 1"
            expect_files "$saved" "$folder" "${untouched[@]}"
            expect_listing "$records" "$rig_work/listing.before"
        fi
        same_bytes "$rig_work/rootfile.saved" "$place/rootfile"
        [ ! -e "$place/made-through-link" ] || fail "a file was made through the link"
    done
}

# ---------------------------------------------------------------------------------------------
# Rig 12: records that outlive their disk or folder. A run killed inside a big file on disk A;
# then other disks of the same layout at the same path, a byte copy of A elsewhere, and A again;
# a folder deleted and copied back between a kill and the next run; and a file-size limit that
# stops the rewrite, or its record, at one point after another.

disk_files=(sprite-1.bmp=64x64/5 sprite-2.bmp=200x200/6 sprite-3.bmp=32x32/7 big.bmp=8192x8192/9)

# A fresh ext4 image at $disk, made by mkfs with the options given, holding $disk/sprites.
prepare_disk() {
    local image=$1
    shift
    rm -f "$image"
    mount_new_image ext4 160M "$image" "$disk" -q -E lazy_itable_init=0,lazy_journal_init=0,nodiscard "$@"
    mkdir "$disk/sprites" && cp "$saved"/* "$disk/sprites/" && sync -f "$disk" || fail "could not copy the bitmaps"
}

unmount_disk() {
    release "mount $1"
    release "loop $device"
}

expect_record_kept() {
    same_bytes "$rig_work/record-a/$(basename "$1")" "$1"
}

# Identity of a folder, for the log: inode, and birth in nanoseconds.
folder_identity() {
    stat -c 'inode %i, birth %.9W' "$1"
}

rig_record_histories() {
    need_root
    need_loop_devices
    need_launcher
    need_commands mkfs.ext4 cmp timeout prlimit sync
    disk=$rig_work/disk saved=$rig_work/saved
    mkdir -p "$saved" "$rig_work/scratch"
    "${files[@]}" write "$saved" "$rig_work/scratch" "${disk_files[@]}" || fail "could not write the bitmaps"
    rm -rf "$rig_work/scratch"
    export XDG_STATE_HOME=$rig_work/state
    local records=$XDG_STATE_HOME/transparency
    local converted=("${disk_files[@]//=*/=converted}") untouched=("${disk_files[@]//=*/=untouched}")
    local uuid=5d1c0a4e-8f3b-4e62-9a77-2b6f0c3d4e15

    begin_case "disk A: a run killed 16 MiB into big.bmp"
    prepare_disk "$rig_work/a.img" -U $uuid
    folder=$disk/sprites
    echo "  A's folder: $(folder_identity "$folder")"
    run_midway restore_and_forget "${files[@]}" kill-midway "$folder" big.bmp 16 "$launcher" -q --no-window "$folder"
    expect_report "kill: 16 MiB into big.bmp"
    expect_files "$saved" "$folder" "big.bmp=damaged"
    local record_a
    record_a=$(only_record "$records") || fail "the killed run left no record, or more than one"
    mkdir "$rig_work/record-a" "$rig_work/cut-a"
    cp "$record_a" "${record_a%.record}.lock" "$rig_work/record-a/" && cp "$folder"/* "$rig_work/cut-a/" \
        || fail "could not keep what the kill left"
    unmount_disk "$disk"
    cp --sparse=always "$rig_work/a.img" "$rig_work/copy.img" || fail "could not copy A's image"

    local uuid_b whose
    for uuid_b in "" $uuid; do
        whose="its own UUID"
        [ -z "$uuid_b" ] || whose="A's UUID, so that only the birth tells the folders apart"
        begin_case "disk B at A's path: a fresh mkfs with $whose; the same files"
        prepare_disk "$rig_work/b.img" ${uuid_b:+-U $uuid_b}
        echo "  B's folder: $(folder_identity "$folder")"
        run_program "$launcher" -q --no-window "$folder"
        expect_report "exit: 0"
        expect_files "$saved" "$folder" "${converted[@]}"
        expect_record_kept "$record_a"
        unmount_disk "$disk"
    done

    begin_case "a byte copy of A, mounted elsewhere"
    local elsewhere=$rig_work/elsewhere
    mount_image "$rig_work/copy.img" "$elsewhere"
    run_program "$launcher" -q --no-window "$elsewhere/sprites"
    expect_report "stderr: transparency-in-folder: $elsewhere/sprites: the record of the folder $folder holds rewrites\
 cut short, and this folder may be that one moved or a copy of it; nothing in this folder was changed (run the tool in\
 $folder to finish them)" "exit: 1"
    local name
    for name in "$rig_work/cut-a"/*; do
        same_bytes "$name" "$elsewhere/sprites/$(basename "$name")"
    done
    expect_record_kept "$record_a"
    unmount_disk "$elsewhere"

    begin_case "disk A mounted again at its path"
    mount_image "$rig_work/a.img" "$disk"
    run_program "$launcher" -q --no-window "$folder"
    expect_report "exit: 0"
    expect_files "$saved" "$folder" "${converted[@]}"
    unmount_disk "$disk"
    rm -f "$rig_work/b.img" "$rig_work/copy.img"

    begin_case "a run killed 16 MiB into big.bmp; the folder deleted and copied back"
    rm -rf "$XDG_STATE_HOME" "$rig_work/record-a"
    prepare_disk "$rig_work/a.img"
    local before
    before="folder $(folder_identity "$folder"); big.bmp $(folder_identity "$folder/big.bmp")"
    run_midway restore_and_forget "${files[@]}" kill-midway "$folder" big.bmp 16 "$launcher" -q --no-window "$folder"
    expect_report "kill: 16 MiB into big.bmp"
    record_a=$(only_record "$records") || fail "the killed run left no record, or more than one"
    mkdir "$rig_work/record-a" && cp "$record_a" "$rig_work/record-a/" || fail "could not keep the record"
    rm -rf "$folder" && mkdir "$folder" && cp "$saved"/* "$folder/" || fail "could not copy the folder back"
    echo "  before: $before"
    echo "  after:  folder $(folder_identity "$folder"); big.bmp $(folder_identity "$folder/big.bmp")"
    run_program "$launcher" -q --no-window "$folder"
    expect_report "exit: 0"
    expect_files "$saved" "$folder" "${converted[@]}"
    expect_record_kept "$record_a"
    run_program "$launcher" --undo --no-window "$folder"
    expect_report "stdout: '$folder': ${#disk_files[@]} of ${#disk_files[@]} conversions on record undone" "exit: 0"
    expect_files "$saved" "$folder" "${untouched[@]}"
    expect_record_kept "$record_a"

    # Past the limit, a write comes back short and the next fails (EFBIG): at 1024 and 1100 bytes
    # inside the record's first frames, at 2048 past them, at 65536 and 150000 inside the sprite.
    local sprite=sprite.bmp=448x448/9 limit trap outcome
    mkdir "$rig_work/limited-saved" "$disk/limited"
    "${files[@]}" write "$rig_work/limited-saved" "$disk/limited" $sprite || fail "could not write the sprite"
    saved=$rig_work/limited-saved folder=$disk/limited
    for trap in "''" -; do
        begin_case "a $(stat -c %s "$saved/sprite.bmp")-byte sprite under file-size limits, SIGXFSZ $([ "$trap" = - ] \
            && echo "as the process starts with it" || echo ignored), the folder copied back before each run"
        for limit in 1024 1100 2048 65536 150000; do
            rm -rf "$folder" && mkdir "$folder" && cp "$saved/sprite.bmp" "$folder/" || fail "could not copy the sprite"
            run_program bash -c "trap $trap XFSZ; exec prlimit --fsize=\$0 -- \"\$@\"" $limit \
                "$launcher" -q --no-window "$folder"
            if "${files[@]}" expect "$saved" "$folder" sprite.bmp=untouched >/dev/null 2>&1; then
                outcome=original
                grep -q "^stderr: transparency-in-folder: $folder/sprite.bmp: " "$report" && ! grep -qx "exit: 0" "$report" \
                    || { sed 's/^/  /' "$report"; fail "under a limit of $limit bytes the sprite was left as it was, unsaid"; }
            elif "${files[@]}" expect "$saved" "$folder" sprite.bmp=converted >/dev/null 2>&1; then
                outcome=converted
            else
                "${files[@]}" expect "$saved" "$folder" sprite.bmp=converted
                fail "under a limit of $limit bytes the sprite came out neither original nor converted"
            fi
            echo "  limit $limit bytes: $outcome; $(grep -v '^exit' "$report" | tr '\n' ' ')$(tail -1 "$report")"
        done
        run_program "$launcher" -q --no-window "$folder"
        expect_report "exit: 0"
        expect_files "$saved" "$folder" sprite.bmp=converted
    done
    unmount_disk "$disk"
}

case $rig in
    write_back_error | out_of_space | truncation | held_open | crash_states | dropped_pages | refused_for_good | \
        lease_taken_back | no_room_folder | overlay | record_trust | record_histories)
        "rig_$rig" ;;
    *) echo "unknown rig: $rig" >&2; exit 2 ;;
esac
echo "passed $rig"
