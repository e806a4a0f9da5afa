#!/bin/sh
# Runs inside the booted Debian 12 system that run.sh makes, as a unit of its
# own once the system is up: installs /root/quillstat.deb and takes the
# package through what an operator does and what goes wrong, printing one
# "ok - ..." or "not ok - ..." line per check and "RESULT: pass" or
# "RESULT: fail N" at the end, then powers the machine off.
set -u
fails=0
check() {
  desc=$1
  shift
  if "$@" >/tmp/check.out 2>&1; then
    echo "ok - $desc"
  else
    echo "not ok - $desc"
    sed 's/^/#   /' /tmp/check.out
    fails=$((fails + 1))
  fi
}
# Polls a condition (a shell text) until it holds, for up to 90 s.
until_true() {
  i=0
  while [ $i -lt 180 ]; do
    if sh -c "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.5
    i=$((i + 1))
  done
  sh -c "$1"
}
state() { systemctl show -p "$1" --value quillstat.service; }

deb=/root/quillstat.deb
config=/etc/talvo-exporter/quillstat.yaml
wants=/etc/systemd/system/multi-user.target.wants/quillstat.service
socket_wants=/etc/systemd/system/sockets.target.wants/quillstat.socket

check "install, without a warning" sh -c "dpkg -i $deb > /tmp/install.out 2>&1; rc=\$?; cat /tmp/install.out; [ \$rc -eq 0 ] && ! grep -qi warning /tmp/install.out"
check "a fresh install enables nothing" sh -c "! systemctl -q is-enabled quillstat.service && ! systemctl -q is-enabled quillstat.socket"
check "the configuration is 0644 root:root" sh -c "[ \"\$(stat -c %a:%U:%G $config)\" = 644:root:root ]"
check "an ordinary user gets the help" runuser -u nobody -- quillstat --help
check "enable --now starts it, ready" systemctl enable --now quillstat.service
check "it serves its gauges" sh -c "curl -sf http://127.0.0.1:8080/metrics | grep -q '^quill_pid_max{'"
check "its log is in /var/log/quillstat" test -s /var/log/quillstat/quillstat.log

# Errors reach the journal as errors.
cp $config /root/config.good
cat >> $config <<'YAML'
extensions:
  log_to_stderr: true
YAML
sed -i 's#file: /proc/sys/fs/file-max#file: /nonexistent/file-max#' $config
systemctl restart quillstat.service
curl -sf http://127.0.0.1:8080/metrics >/dev/null
check "journalctl -p err shows the failed read" sh -c "journalctl -u quillstat -p err -o cat | grep -q nonexistent"
check "info lines are not errors" sh -c "! journalctl -u quillstat -p err -o cat | grep -q 'Server is running'"

# A hang-up signal without reloading on: the unit starts it again.
restarts=$(state NRestarts)
systemctl kill -s HUP quillstat.service
check "SIGHUP without reload_on_sighup restarts it" until_true \
  "[ \$(systemctl show -p NRestarts --value quillstat) -gt $restarts ] && systemctl -q is-active quillstat"

# A configuration that cannot work ends as failed.
echo "entities: [" > $config
systemctl restart quillstat.service
# (Result keeps the first failure, exit-code; the start limit says so in
# the journal.)
check "a broken configuration ends as failed (start limit)" until_true \
  "systemctl show -p ActiveState quillstat | grep -qx ActiveState=failed &&
   journalctl -u quillstat.service -o cat | grep -q 'Start request repeated too quickly'"
check "systemctl --failed lists it" sh -c "systemctl --failed --no-legend | grep -q quillstat.service"
cp /root/config.good $config
systemctl reset-failed quillstat.service
systemctl start quillstat.service
check "mended, it starts again" systemctl -q is-active quillstat.service

# Socket activation with a second ListenStream=: refused, with the reason.
systemctl disable --now quillstat.service
mkdir -p /etc/systemd/system/quillstat.socket.d
printf '[Socket]\nListenStream=127.0.0.2:8081\n' > /etc/systemd/system/quillstat.socket.d/second.conf
systemctl daemon-reload
systemctl start quillstat.socket
curl -s -m 5 http://127.0.0.1:8080/metrics >/dev/null
check "two sockets: the start is refused, saying why" until_true \
  "journalctl -u quillstat.service -o cat | grep -q '2 sockets passed, one can be served'"
systemctl stop quillstat.socket quillstat.service
rm -r /etc/systemd/system/quillstat.socket.d
systemctl daemon-reload
systemctl reset-failed
check "socket activation serves" sh -c "systemctl enable --now quillstat.socket && curl -sf http://127.0.0.1:8080/metrics | grep -q '^quill_pid_max{'"
systemctl enable quillstat.service

# An upgrade keeps the edited configuration; a deleted one stays deleted.
echo "# edited" >> $config
check "upgrade" dpkg -i $deb
check "the edit survives the upgrade" grep -q "^# edited" $config
rm $config
check "a deleted configuration does not break the upgrade" dpkg -i $deb
check "the deleted configuration stays deleted" test ! -e $config
check "and dpkg is not left half-configured" sh -c "dpkg -s quillstat | grep -q 'Status: install ok installed'"
dpkg -i --force-confmiss $deb >/dev/null 2>&1

# Purge takes the enablement; a fresh install comes up disabled.
check "both units were enabled" sh -c "[ -L $wants ] && [ -L $socket_wants ]"
check "purge" dpkg --purge quillstat
check "purge removes the enablement" sh -c "[ ! -e $wants ] && [ ! -L $wants ] && [ ! -L $socket_wants ]"
check "purge removes the user and the log" sh -c "! getent passwd quillstat && [ ! -e /var/log/quillstat ]"
check "reinstall" dpkg -i $deb
check "a reinstall comes up disabled" sh -c "! systemctl -q is-enabled quillstat.service && ! systemctl -q is-enabled quillstat.socket"

if [ "$fails" -eq 0 ]; then echo "RESULT: pass"; else echo "RESULT: fail $fails"; fi
systemctl poweroff --no-block
