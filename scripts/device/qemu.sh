# shellcheck shell=sh
# Sub-step of scripts/device-test.
# Sourced by scripts/device-test (after scripts/lib.sh): boots the emulated
# device and stops it.
# The CPU is the port's baseline, ARMv7-A without NEON (QEMU 7.2 has no
# switch for VFPv3-D16: its Cortex-A15 keeps 32 double registers).
DEVICE_CPU=cortex-a15,neon=off

# guest_start IMAGE DISK MODE SRC OUT [PORT HTTP_PORT]: boots IMAGE's kernel
# and initramfs on DISK (qcow2 or raw) with SRC shared read-only at the same
# path and OUT as the results folder; the guest runs
# scripts/device/guest-MODE. With the ports, the guest's port 443 is
# reachable at 127.0.0.1:PORT and its port 80 at 127.0.0.1:HTTP_PORT. The
# console goes to OUT/console.log.
guest_start () {
  image=$1 disk=$2 mode=$3 src=$4 out=$5 port=${6:-} http_port=${7:-}
  set -- -netdev user,id=n0,restrict=on
  [ -n "$port" ] &&
    set -- -netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$port-:443,hostfwd=tcp:127.0.0.1:$http_port-:80"
  cpus=$(nproc)
  [ "$cpus" -le 4 ] || cpus=4
  case $disk in *.qcow2) format=qcow2 ;; *) format=raw ;; esac
  qemu-system-arm -M virt,highmem=off -cpu "$DEVICE_CPU" -m 1024 -smp "$cpus" \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "console=ttyAMA0 panic=1 tarven_src=$src tarven_mode=$mode" \
    -drive "if=none,id=disk,file=$disk,format=$format,cache=unsafe" \
    -device virtio-blk-device,drive=disk \
    -fsdev "local,id=src,path=$src,security_model=none,readonly=on" \
    -device virtio-9p-device,fsdev=src,mount_tag=src \
    -fsdev "local,id=out,path=$out,security_model=none" \
    -device virtio-9p-device,fsdev=out,mount_tag=out \
    "$@" -device virtio-net-device,netdev=n0 \
    -display none -monitor none -serial "file:$out/console.log" -no-reboot \
    </dev/null >"$out/qemu.log" 2>&1 &
  guest_pid=$!
}

# guest_wait SECONDS: waits until the guest has powered off; non-zero when
# it is still running after SECONDS (it is then stopped) or QEMU failed.
guest_wait () {
  if ! wait_until "$1" guest_stopped; then
    echo "the device did not power off within $1 s" >&2
    guest_stop
    return 1
  fi
  wait "$guest_pid"
  status=$?
  guest_pid=
  return $status
}

# guest_stopped: true once QEMU has exited.
guest_stopped () { ! kill -0 "$guest_pid" 2>/dev/null; }

# guest_stop: stops QEMU by its PID, if it still runs.
guest_stop () {
  [ -n "${guest_pid:-}" ] || return 0
  kill "$guest_pid" 2>/dev/null
  wait "$guest_pid" 2>/dev/null
  guest_pid=
}
