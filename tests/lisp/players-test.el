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
    ("load-stats-overlay" . "no")
    ("load-osd-console" . "no")
    ("load-auto-profiles" . "no")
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
  (let ((threads (control-helpers-threads-settle '("emacs"))))
    (dolist (bad '((("osc" "yes")) ((osc . "yes")) (("osc" . 1))))
      (dotimes (_ 4)
        (should-error (vopa-test-create bad) :type 'wrong-type-argument)))
    (should (equal (control-helpers-threads-settle threads) threads))
    (should-not (vopa-test-leak-check))))

(defun players-test-abandon (count)
  "Make COUNT playing players and keep no reference to them."
  (dotimes (_ count)
    (vopa-video-mpv--native-command (vopa-test-create) (list "loadfile" vopa-test-pattern)))
  nil)

(ert-deftest players-test-collected-handle-is-torn-down ()
  (vopa-test-load-module)
  (garbage-collect)
  (let ((threads (control-helpers-threads-settle '("emacs"))))
    (players-test-abandon 3)
    (should (> (vopa-test-thread-count) (length threads)))
    ;; Emacs scans the C stack conservatively: allow a few collections.
    (vopa-test-wait (lambda ()
                      (garbage-collect)
                      (equal (control-helpers-thread-names) threads))
                    5)
    (should (equal (control-helpers-thread-names) threads))))

(defconst players-test-cycles (if (getenv "VOPA_TEST_SOAK") 500 100)
  "Create/destroy cycles per run; set VOPA_TEST_SOAK for a long run.")

(ert-deftest players-test-create-destroy-cycles-hold-steady ()
  "No threads are left and memory stays flat, whether a source played or not."
  (vopa-test-load-module)
  ;; In a process of its own with one malloc arena: by default glibc hands
  ;; libmpv's many threads up to 8 arenas a core, each keeping its free
  ;; memory, and resident memory then wanders by tens of MB with the timing.
  (pcase-let ((`(,threads ,threads-after ,readings ,leaks)
               (control-helpers-in-emacs
                '("MALLOC_ARENA_MAX=1")
                `(control-helpers-cycles ,players-test-cycles))))
    (message "%d cycles: threads %d -> %d, RSS %d kB, growth per %d cycles %S kB"
             players-test-cycles (length threads) (length threads-after) (car readings)
             control-helpers-cycle-block (control-helpers-rss-growths readings))
    (should (equal threads-after threads))
    ;; A leak grows every block; noise does not.  The sanitizer's
    ;; quarantine holds freed memory back; its leak check speaks for that
    ;; build instead.
    (unless vopa-test-sanitized
      (should (< (apply #'min (control-helpers-rss-growths readings))
                 control-helpers-rss-noise-kb)))
    (should-not leaks)))

;; libmpv's video libraries: Emacs itself never runs them.
(defconst players-test-video-libraries "/libav[a-z]+\\.so")

(ert-deftest players-test-last-player-gives-library-pages-back ()
  "With the last player gone its libraries' clean pages leave Emacs's
resident memory; with one left they stay, and a new player plays.
GLib, which libmpv needs too but Emacs had loaded, is left alone."
  (vopa-test-load-module)
  (pcase-let ((`(,playing ,one-left ,none-left ,frame ,glib-before ,glib-after)
               (control-helpers-in-emacs
                nil
                `(let ((play (lambda (player)
                               (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
                               (and (vopa-test-wait (lambda () (vopa-video-mpv--native-frame-ready-p player)) 20)
                                    (vopa-video-mpv--native-render-ppm player 32 24))))
                       (players (list (vopa-test-create) (vopa-test-create)))
                       (resident (lambda () (vopa-test-clean-resident-kb ,players-test-video-libraries)))
                       (glib (lambda () (vopa-test-clean-resident-kb "/libglib-2\\.0\\.so")))
                       playing one-left none-left glib-before glib-after)
                   (mapc play players)
                   (setq playing (funcall resident))
                   (vopa-video-mpv--native-destroy (car players))
                   (vopa-test-reaped)
                   (setq one-left (funcall resident)
                         glib-before (funcall glib))
                   (vopa-video-mpv--native-destroy (cadr players))
                   (vopa-test-reaped)
                   (setq none-left (funcall resident)
                         glib-after (funcall glib))
                   (let* ((player (vopa-test-create))
                          (frame (funcall play player)))
                     (vopa-video-mpv--native-destroy player)
                     (list playing one-left none-left (length frame) glib-before glib-after))))))
    (message "libav* clean resident kB: %d playing, %d one left, %d none left; GLib %d -> %d"
             playing one-left none-left glib-before glib-after)
    (should (> playing 1024))
    (should (> one-left (/ playing 2)))
    (should (< none-left (/ playing 10)))
    (should (> frame (* 32 24 3)))
    (should (> glib-before 0))
    (should (> glib-after (* 0.9 glib-before)))))

;;; With the fake libmpv: failures at each step of creation, and the
;;; instances that collected handles leave behind (none).

(ert-deftest players-test-failed-creations-leave-no-instance ()
  (vopa-test-load-module)
  (should
   (equal
    (control-helpers-on-fake
     '(let* ((player (vopa-video-mpv--native-create))
             (count (lambda (name) (control-helpers-fake-int player name)))
             (created (funcall count "fake-total-created"))
             (results nil))
        (vopa-video-mpv--native-command player '("fake-fail-next-create" "3"))
        (dolist (options '(nil nil nil
                           (("fake-initialize-fails" . "yes"))
                           (("fake-render-create-fails" . "yes"))
                           (("osc" "yes"))
                           (("osc" . 1))))
          (push (condition-case err (vopa-video-mpv--native-create options)
                  (error (car err)))
                results))
        (vopa-test-reaped)
        (list (nreverse results)
              (- (funcall count "fake-total-created") created)
              (funcall count "fake-live-instances")
              (funcall count "fake-live-render-contexts")
              (control-helpers-clean-p player))))
    ;; Three refused by mpv_create, four made and destroyed again.
    '((nil nil nil nil nil wrong-type-argument wrong-type-argument) 4 1 1 t))))

(ert-deftest players-test-every-creation-failure-on-its-own ()
  "A scenario for the whole process: each failing step gives nil."
  (vopa-test-load-module)
  (dolist (scenario '("create-fails" "initialize-fails" "render-create-fails"))
    (should (equal (cons scenario
                         (control-helpers-on-fake
                          '(list (vopa-video-mpv--native-create)
                                 (vopa-video-mpv--native-create '(("ao" . "null"))))
                          scenario))
                   (list scenario nil nil)))))

(ert-deftest players-test-collected-handles-free-their-instances ()
  (vopa-test-load-module)
  (should
   (equal
    (control-helpers-on-fake
     '(let ((player (vopa-video-mpv--native-create)))
        (dotimes (_ 5) (vopa-video-mpv--native-create))
        (let ((live (control-helpers-fake-int player "fake-live-instances")))
          (vopa-test-wait (lambda ()
                            (garbage-collect)
                            (= (control-helpers-fake-int player "fake-live-instances") 1))
                          5)
          (list live
                (control-helpers-fake-int player "fake-live-instances")
                (control-helpers-fake-int player "fake-live-render-contexts")))))
    '(6 1 1))))

(ert-deftest players-test-allocation-failures-in-creation ()
  "A failed copy of an option skips that option; a failed record ends creation."
  (vopa-test-load-module)
  (skip-unless (fboundp 'vopa-video-mpv--test-fail-alloc-after))
  (should
   (equal
    (control-helpers-on-fake
     '(let* ((player (vopa-video-mpv--native-create))
             (created (control-helpers-fake-int player "fake-total-created"))
             (fail-at (lambda (n options)
                        (vopa-video-mpv--test-fail-alloc-after n)
                        (prog1 (vopa-video-mpv--native-create options)
                          (vopa-video-mpv--test-fail-alloc-after 0))))
             (no-record (funcall fail-at 1 nil))
             (no-name (funcall fail-at 1 '(("osc" . "yes"))))
             (no-value (funcall fail-at 2 '(("osc" . "yes")))))
        (list no-record
              (mapcar (lambda (p) (vopa-video-mpv--native-get-property p "fake-option/osc" 'string))
                      (list no-name no-value))
              (progn (mapc #'vopa-video-mpv--native-destroy (list no-name no-value))
                     (vopa-test-reaped)
                     (- (control-helpers-fake-int player "fake-total-created") created))
              (control-helpers-fake-int player "fake-live-instances")
              (control-helpers-clean-p player))))
    ;; osc keeps its fixed value "no" when the user's "yes" cannot be copied.
    '(nil ("no" "no") 3 1 t))))

(ert-deftest players-test-circular-options-signal-and-leave-no-instance ()
  "A circular OPTIONS list ends creation with Emacs's `circular-list' error,
wherever the cycle starts and whatever its elements are."
  (vopa-test-load-module)
  (let ((control-helpers-time-limit 60))
    (should
     (equal
      (control-helpers-on-fake
       '(let* ((player (vopa-video-mpv--native-create))
               (cycle (lambda (prefix loop) (append prefix (nconc loop loop))))
               (lists (list (funcall cycle nil (list '("osc" . "yes")))
                            (funcall cycle nil (list '("osc" . "yes") '("ao" . "null")))
                            (funcall cycle (list '("osc" . "yes") "skipped") (list "x" 7 nil))
                            (funcall cycle (make-list 100 '("ao" . "null"))
                                     (make-list 33 '("osc" . "no"))))))
          (list (mapcar (lambda (options)
                          (condition-case err (vopa-video-mpv--native-create options)
                            (error (car err))))
                        lists)
                (progn (garbage-collect)
                       (vopa-test-reaped)
                       (control-helpers-fake-int player "fake-live-instances"))
                (control-helpers-clean-p player))))
      '((circular-list circular-list circular-list circular-list) 1 t)))))

(provide 'players-test)
;;; players-test.el ends here
