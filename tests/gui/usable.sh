# Sourced by the GUI tests.  check_usable REPORT: with the video playing
# and each of its refreshes made 40 ms dearer (report.el does so once
# REPORT.slow exists), emacsclient is answered, and C-g closes the
# minibuffer that C-x b opened, also when it comes during a refresh.  The
# caller defines send_switch and send_quit, which type C-x b and C-g.
# Returns non-zero, saying why, when Emacs is not usable.
depth_becomes() {  # REPORT DEPTH: true once the minibuffer depth is DEPTH, within 5 s
  for _ in $(seq 50); do
    [ "$(cat "$1.depth" 2>/dev/null)" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

check_usable() {
  local report=$1 try
  touch "$report.slow"
  sleep 1
  local server
  server=$(basename "$report")-$(printf %s "$report" | md5sum | cut -c1-8)
  timeout 5 emacsclient -s "$server" --eval t >/dev/null ||
    { echo "emacsclient got no answer while the video played"; return 1; }
  echo "emacsclient answered"
  for try in 1 2 3 4 5 6; do
    send_switch
    depth_becomes "$report" 1 || { echo "try $try: C-x b opened no minibuffer"; return 1; }
    sleep 0.$((RANDOM % 10))
    send_quit
    depth_becomes "$report" 0 || { echo "try $try: C-g left the minibuffer open"; return 1; }
  done
  echo "C-g closed the minibuffer 6 times of 6"
}
