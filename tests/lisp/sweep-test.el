;;; sweep-test.el --- Every failure point in turn: allocations, libmpv, I/O  -*- lexical-binding: t; -*-

;;; Commentary:
;; SQLite's way: for each scenario, fail its first, second, ... failure
;; point until the scenario runs without reaching the one armed.  Each
;; run must neither crash nor leak, must answer the function's failure
;; value (or its normal value, where the failure is one it may pass
;; over), and must leave the player usable.  Set VOPA_TEST_SWEEP_LONG for
;; the longer I/O mode.

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)
(require 'render-helpers)
(require 'sweep-helpers)

(defconst sweep-test-long (getenv "VOPA_TEST_SWEEP_LONG")
  "Non-nil for the longer run on demand.")

;;;; I/O

(defconst sweep-test-ring-size '(64 . 48))

(defun sweep-test-whole-p (file)
  "Non-nil when FILE exists with a whole ring picture's length."
  (let ((attributes (file-attributes file)))
    (and attributes
         (>= (file-attribute-size attributes)
             (+ 128 (* (car sweep-test-ring-size) (cdr sweep-test-ring-size) 3))))))

(defun sweep-test-takes (player seconds)
  "Take PLAYER's ring files for SECONDS; return (TAKEN . BAD): how many were
handed back, and those that were missing or short when handed back."
  (let ((taken 0) bad
        (deadline (+ (float-time) seconds)))
    (while (< (float-time) deadline)
      (let ((take (vopa-video-mpv--native-async-take player)))
        (when take
          (setq taken (1+ taken))
          (unless (sweep-test-whole-p (nth 1 take))
            (push (nth 1 take) bad))))
      (sleep-for 0.005))
    (cons taken bad)))

(defun sweep-test-fill (dir)
  "Fill the file system of DIR with one file; return its name."
  (let ((filler (expand-file-name "filler" dir)))
    (call-process "dd" nil nil nil "if=/dev/zero" (concat "of=" filler) "bs=4k")
    filler))

(defconst sweep-test-io-faults
  ;; (NAME APPLY REMOVE), each called with the mount and the ring directory.
  `((removed ,(lambda (_mount ring) (delete-directory ring t))
             ,(lambda (_mount ring) (make-directory ring)))
    (read-only ,(lambda (mount _ring) (render-helpers-remount-read-only mount))
               ,(lambda (mount _ring)
                  (call-process "mount" nil nil nil "-o" "remount,rw" mount)))
    (full ,(lambda (mount _ring) (sweep-test-fill mount))
          ,(lambda (mount _ring) (delete-file (expand-file-name "filler" mount)))))
  "Faults of the file system under a running ring, and their removal.")

(ert-deftest sweep-test-io-faults-under-the-ring ()
  "With the ring running, each fault in turn, then its removal: no take hands
back a missing or short file, render-tiff-file (of a second player, the
ring's own refuses it) fails while the fault lasts, and both work again
once it is gone."
  (vopa-test-load-module)
  (render-helpers-with-tmpfs (mount "2m")
    (let ((ring (concat mount "ring/"))
          (shot (concat mount "ring/shot.tif"))
          (results nil))
      (make-directory ring)
      (render-helpers-with-frame (shooter)
       (vopa-test-with-player (player)
        (should (eql 0 (vopa-video-mpv--native-command
                        player (list "loadfile" "av://lavfi:testsrc=size=64x48:rate=60"))))
        (should (vopa-video-mpv--native-async-start
                 player (concat ring "frame") (car sweep-test-ring-size) (cdr sweep-test-ring-size)))
        (should (vopa-test-wait (lambda () (vopa-video-mpv--native-async-take player))))
        (dotimes (_ (if sweep-test-long 5 1))
          (pcase-dolist (`(,name ,apply ,remove) sweep-test-io-faults)
            (funcall apply mount ring)
            (let* ((during (sweep-test-takes player (if sweep-test-long 2 0.5)))
                   ;; A new name: a full disk still takes a rewrite of a
                   ;; file whose old blocks the truncation frees.
                   (shot-during (vopa-video-mpv--native-render-tiff-file
                                 shooter (format "%s%s.tif" ring name) 64 48)))
              (funcall remove mount ring)
              (let ((recovered (vopa-test-wait
                                (lambda ()
                                  (let ((take (vopa-video-mpv--native-async-take player)))
                                    (and take (sweep-test-whole-p (nth 1 take))))))))
                (push (list name (cdr during) shot-during recovered
                            (vopa-video-mpv--native-render-tiff-file shooter shot 64 48))
                      results)))))
        (should (equal (nreverse results)
                       (apply #'append
                              (make-list (if sweep-test-long 5 1)
                                         (mapcar (lambda (fault) (list (car fault) nil nil t t))
                                                 sweep-test-io-faults))))))))))

(ert-deftest sweep-test-take-checks-the-file ()
  "A ring file removed or cut after the worker wrote it is not handed back."
  (vopa-test-load-module)
  (render-helpers-with-temp-dir dir
    (render-helpers-with-frame (player)
      (let ((prefix (concat dir "frame")))
        (should (vopa-video-mpv--native-async-start player prefix 64 48))
        (should (vopa-test-wait (lambda () (vopa-video-mpv--native-async-take player))))
        (dolist (spoil (list #'delete-file
                             (lambda (file) (render-helpers-write-bytes "II*\0" file))))
          ;; A resize of the paused video writes a new file; once the
          ;; worker is quiet, every file on disk is spoilt.
          (let ((files (lambda () (directory-files dir t "\\.tif\\'")))
                (last nil))
            (mapc #'delete-file (funcall files))
            (vopa-video-mpv--native-async-resize player 64 48)
            (should (vopa-test-wait (lambda () (seq-some #'sweep-test-whole-p (funcall files)))))
            (while (not (equal last (funcall files)))
              (setq last (funcall files))
              (sleep-for 0.3))
            (mapc spoil (funcall files))
            (should-not (vopa-video-mpv--native-async-take player))))
        (vopa-video-mpv--native-async-resize player 64 48)
        (should (sweep-test-whole-p
                 (nth 1 (vopa-test-wait (lambda () (vopa-video-mpv--native-async-take player))))))))))

;;;; Allocations

(ert-deftest sweep-test-allocations ()
  "Every allocation of every scenario fails in turn, real libmpv."
  (vopa-test-load-module)
  (skip-unless (fboundp 'vopa-video-mpv--test-fail-alloc-after))
  (render-helpers-with-temp-dir dir
    (render-helpers-with-frame (player)
      (vopa-test-with-player (ring)
        (vopa-video-mpv--native-command ring (list "loadfile" "av://lavfi:testsrc=size=64x48:rate=30"))
        (pcase-let ((`(,runs . ,problems)
                     (sweep-helpers-all
                      (sweep-helpers-scenarios player ring dir render-helpers-source)
                      #'vopa-video-mpv--test-fail-alloc-after
                      (lambda () (prog1 (vopa-video-mpv--test-alloc-failed-p)
                                   (vopa-video-mpv--test-fail-alloc-after 0))))))
          (message "allocation sweep: %d failing runs" runs)
          (should (equal problems nil))
          (should (> runs 20)))))
    (garbage-collect)
    (should-not (vopa-test-leak-check))))

;;;; libmpv failures

(defconst sweep-test-libmpv-functions
  '("mpv_create" "mpv_initialize" "mpv_set_option_string" "mpv_command"
    "mpv_set_property" "mpv_set_property_string" "mpv_get_property"
    "mpv_get_property_string" "mpv_wait_event" "mpv_render_context_create"
    "mpv_render_context_update" "mpv_render_context_render" "mpv_error_string"
    "mpv_observe_property" "mpv_command_async")
  "The fake's functions that can fail.  The other seven return nothing to
fail with, and mpv_client_api_version is asked only at load time.")

(ert-deftest sweep-test-libmpv-failures ()
  "Every call of each failing libmpv function fails in turn, on the fake."
  (vopa-test-load-module)
  (pcase-let ((`(,runs ,problems ,clean)
               (control-helpers-on-fake
                `(progn
                   (require 'sweep-helpers)
                   (let* ((dir (make-temp-file "vopa-sweep" t))
                          (helper (vopa-test-create))
                          (player (vopa-test-create))
                          (ring (vopa-test-create))
                          runs problems)
                     (dolist (f ',sweep-test-libmpv-functions)
                       (pcase-let ((`(,r . ,p)
                                    (sweep-helpers-all
                                     (sweep-helpers-scenarios
                                      player ring dir "av://lavfi:testsrc"
                                      :option "fake-option/" :node "fake-node-nested"
                                      :events (lambda (p) (vopa-video-mpv--native-command
                                                           p '("fake-queue-event" "6" "3"))))
                                     (lambda (n) (vopa-video-mpv--native-command
                                                  helper (list "fake-fail-call" f (number-to-string n))))
                                     (lambda () (eql 0 (vopa-video-mpv--native-get-property
                                                        helper "fake-fail-pending" 'int))))))
                         (push (cons f r) runs)
                         (setq problems (append problems (mapcar (lambda (x) (cons f x)) p)))))
                     (mapc #'vopa-video-mpv--native-destroy (list player ring))
                     (delete-directory dir t)
                     (garbage-collect)
                     (vopa-test-reaped)
                     (list (nreverse runs) problems
                           (list (control-helpers-fake-int helper "fake-live-instances")
                                 (control-helpers-clean-p helper))))))))
    (message "libmpv sweep: failing runs %S, %d in all" runs (apply #'+ (mapcar #'cdr runs)))
    (should (equal problems nil))
    (should (equal clean '(1 t)))
    ;; Every function failed at least once somewhere.
    (should (equal (mapcar #'car (seq-filter (lambda (r) (= (cdr r) 0)) runs)) nil))))

(provide 'sweep-test)
;;; sweep-test.el ends here
