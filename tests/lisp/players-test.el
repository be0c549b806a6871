;;; players-test.el --- Player creation, options, teardown and reuse  -*- lexical-binding: t; -*-

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)

(defconst players-test-fixed-options
  '(("vo" . "libmpv")
    ("hwdec" . "auto-copy")
    ("video-timing-offset" . "0.000000")
    ("idle" . "yes")
    ("keep-open" . "yes")
    ("osc" . "no")
    ("osd-level" . "0")
    ("terminal" . "no")
    ("config" . "no")
    ("input-default-bindings" . "no")
    ("input-vo-keyboard" . "no")
    ("sub-auto" . "fuzzy")
    ("ytdl" . "yes")
    ("audio-client-name" . "VOPA Video Player"))
  "The options every player starts with, as libmpv reads them back.")

(defun players-test-options-of (player names)
  "PLAYER's options NAMES as an alist of the strings libmpv reads back."
  (mapcar (lambda (name)
            (cons name (vopa-video-mpv--native-get-property player name 'string)))
          names))

(ert-deftest players-test-fixed-options-are-in-force ()
  (vopa-test-load-module)
  (vopa-test-with-player (player)
    (should (equal (players-test-options-of player (mapcar #'car players-test-fixed-options))
                   players-test-fixed-options))
    (should (equal (vopa-video-mpv--native-get-property player "ao" 'string) "null"))))

(ert-deftest players-test-user-options-apply-after-the-fixed-ones ()
  "Later options win, non-pairs and unknown names are passed over, and an
improper tail ends the walk."
  (vopa-test-load-module)
  (vopa-test-with-player (player '(("hwdec" . "no") "osc" ("osc" . "yes")
                                   ("osd-level" . "1") ("osd-level" . "3")
                                   ("no-such-option" . "1")
                                   "keep-open" . "no"))
    (should (equal (players-test-options-of player '("hwdec" "osc" "osd-level" "keep-open" "vo"))
                   '(("hwdec" . "no") ("osc" . "yes") ("osd-level" . "3")
                     ("keep-open" . "yes") ("vo" . "libmpv"))))))

(ert-deftest players-test-badly-typed-option-leaves-no-player ()
  "The error reaches Lisp code, and the player made on the way is gone."
  (vopa-test-load-module)
  (garbage-collect)
  (let ((threads (vopa-test-thread-count)))
    (dolist (bad '((("osc" "yes")) ((osc . "yes")) (("osc" . 1))))
      (dotimes (_ 4)
        (should-error (vopa-test-create bad) :type 'wrong-type-argument)))
    (should (= (vopa-test-thread-count) threads))
    (should-not (vopa-test-leak-check))))

(defun players-test-abandon (count)
  "Make COUNT playing players and keep no reference to them."
  (dotimes (_ count)
    (vopa-video-mpv--native-command (vopa-test-create) (list "loadfile" vopa-test-pattern)))
  nil)

(ert-deftest players-test-collected-handle-is-torn-down ()
  (vopa-test-load-module)
  (garbage-collect)
  (let ((threads (vopa-test-thread-count)))
    (players-test-abandon 3)
    (should (> (vopa-test-thread-count) threads))
    ;; Emacs scans the C stack conservatively: allow a few collections.
    (should (vopa-test-wait (lambda ()
                              (garbage-collect)
                              (= (vopa-test-thread-count) threads))
                            5))))

(defconst players-test-cycles (if (getenv "VOPA_TEST_SOAK") 500 100)
  "Create/destroy cycles per run; set VOPA_TEST_SOAK for a long run.")

(defun players-test-cycle (load)
  "Create a player, play a source when LOAD, destroy it."
  (let ((player (vopa-test-create))
        (vopa-test-seen-events nil))
    (should player)
    (when load
      (should (eql 0 (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))))
      (should (vopa-test-wait-event player 'file-loaded)))
    (should (eq (vopa-video-mpv--native-destroy player) t))))

(defun players-test-cycles (count)
  (dotimes (i count)
    (players-test-cycle (= (% i 2) 0))))

(ert-deftest players-test-create-destroy-cycles-hold-steady ()
  "No threads are left and memory stays flat, whether a source played or not."
  (vopa-test-load-module)
  ;; Warm up: glibc gives libmpv's threads fresh malloc arenas over the first
  ;; 20 or so cycles (about 100 MB here); after that memory stays flat.
  (players-test-cycles 30)
  (garbage-collect)
  (let ((threads (vopa-test-thread-count))
        (rss (vopa-test-rss-kb)))
    (players-test-cycles players-test-cycles)
    (garbage-collect)
    (let ((growth (- (vopa-test-rss-kb) rss)))
      (message "%d cycles: threads %d -> %d, RSS %d kB -> %+d kB"
               players-test-cycles threads (vopa-test-thread-count) rss growth)
      (should (= (vopa-test-thread-count) threads))
      ;; The sanitizer's quarantine holds freed memory back; its leak
      ;; check speaks for that build instead.
      (unless vopa-test-sanitized
        (should (< growth control-helpers-rss-noise-kb)))))
  (should-not (vopa-test-leak-check)))

(provide 'players-test)
;;; players-test.el ends here
