;;; valgrind-players.el --- Player cycles for a run under valgrind  -*- lexical-binding: t; -*-

;;; Commentary:
;; Not part of the suites (valgrind makes Emacs some 30 times slower).  Run
;; by hand from the top of the tree after scripts/build:
;;
;;   VOPA_TEST_MODULE=build/vopa-video-mpv.so valgrind --tool=memcheck \
;;     --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 \
;;     --suppressions=tests/sanitizer/valgrind.supp \
;;     emacs --batch -Q -L tests/lisp -l tests/sanitizer/valgrind-players.el
;;
;; Without --module-assertions: with it, Emacs keeps every module
;; environment on purpose (320 bytes a call), which valgrind calls lost.

;;; Code:

(require 'vopa-test-helpers)

(vopa-test-load-module)
(dotimes (i 10)
  (let ((player (vopa-test-create))
        (vopa-test-seen-events nil))
    (vopa-video-mpv--native-set-property player "volume" 40)
    (vopa-video-mpv--native-set-property player "title" "valgrind")
    (vopa-video-mpv--native-get-property player "volume" 'float)
    (vopa-video-mpv--native-command player '("no-such-command"))
    (when (= (% i 2) 1)
      (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
      (unless (vopa-test-wait-event player 'file-loaded 60)
        (error "Cycle %d: no file-loaded" i))
      (vopa-video-mpv--native-get-property player "track-list")
      (vopa-video-mpv--native-get-property player "playlist")
      (vopa-video-mpv--native-get-property player "title" 'string))
    (vopa-video-mpv--native-destroy player)))
;; One player left to the collector, one creation refused on the way.
(vopa-video-mpv--native-command (vopa-test-create) (list "loadfile" vopa-test-pattern))
(condition-case nil (vopa-test-create '(("osc" "yes"))) (wrong-type-argument nil))
(garbage-collect)
(message "valgrind-players: done")

;;; valgrind-players.el ends here
