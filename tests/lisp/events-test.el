;;; events-test.el --- Event polling against real libmpv  -*- lexical-binding: t; -*-

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)
(require 'seq)

(defun events-test-names (events)
  (mapcar (lambda (event) (plist-get event :event)) events))

(ert-deftest events-test-come-oldest-first ()
  (vopa-test-load-module)
  (vopa-test-with-player (player)
    (should-not (vopa-video-mpv--native-poll-events player))
    (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
    (let ((vopa-test-seen-events nil))
      (should (vopa-test-wait-event player 'playback-restart))
      (let ((names (events-test-names (reverse vopa-test-seen-events))))
        (should (equal (seq-take names 2) '(start-file file-loaded)))
        (should (memq 'video-reconfig names))))
    ;; A seek on a paused file: the seek, then the restart after it.
    (vopa-video-mpv--native-set-property player "pause" t)
    (vopa-video-mpv--native-command player '("seek" "0.5" "absolute"))
    (let ((vopa-test-seen-events nil))
      (should (vopa-test-wait-event player 'playback-restart))
      (should (equal (seq-filter (lambda (name) (memq name '(seek playback-restart)))
                                 (events-test-names (reverse vopa-test-seen-events)))
                     '(seek playback-restart))))
    (should (eql 0 (vopa-video-mpv--native-command player '("stop"))))
    (should (equal (vopa-test-wait-event player 'end-file)
                   '(:event end-file :reason stop :error nil)))))

(defconst events-test-endings
  '(("av://lavfi:testsrc=size=64x48:rate=30:d=0.3"
     . (:event end-file :reason eof :error nil))
    ("/no/such/file.mkv" . (:event end-file :reason error :error "loading failed")))
  "(SOURCE . END-FILE FORM) for a player that does not keep files open.")

(ert-deftest events-test-end-file-forms ()
  (vopa-test-load-module)
  (dolist (row events-test-endings)
    (vopa-test-with-player (player '(("keep-open" . "no")))
      (should (eql 0 (vopa-video-mpv--native-command player (list "loadfile" (car row)))))
      (should (equal (cons (car row) (vopa-test-wait-event player 'end-file))
                     row)))))

(provide 'events-test)
;;; events-test.el ends here
