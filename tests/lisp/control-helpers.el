;;; control-helpers.el --- Helpers for the player and control suites  -*- lexical-binding: t; -*-

;;; Commentary:
;; The fake libmpv can only be loaded by a process that has loaded no
;; libmpv yet, so its cases run in a fresh Emacs: `control-helpers-on-fake'
;; evaluates a form there, with this file loaded, and returns its value.

;;; Code:

(require 'vopa-test-helpers)

(defconst control-helpers-rss-noise-kb 4096
  "Growth of resident memory that still counts as noise.
A leaked libmpv instance costs megabytes; the module's own small leaks
are for the sanitizer build's leak check to find.")

(defun control-helpers-cycle (load)
  "Create a player, play a source to file-loaded when LOAD, destroy it."
  (let ((player (vopa-test-create))
        (vopa-test-seen-events nil))
    (unless player
      (error "No player"))
    (when load
      (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
      (unless (vopa-test-wait-event player 'file-loaded)
        (error "No file-loaded")))
    (vopa-video-mpv--native-destroy player)))

(defun control-helpers-cycles (count)
  "COUNT create/destroy cycles, every other one playing a source.
Return (THREADS-BEFORE THREADS-AFTER RSS-BEFORE-KB RSS-AFTER-KB LEAKS)."
  ;; Warm up: libmpv, Emacs and glibc settle in the first cycles.
  (dotimes (i 20)
    (control-helpers-cycle (= (% i 2) 0)))
  (garbage-collect)
  (let ((threads (vopa-test-thread-count))
        (rss (vopa-test-rss-kb)))
    (dotimes (i count)
      (control-helpers-cycle (= (% i 2) 0)))
    (garbage-collect)
    (list threads (vopa-test-thread-count) rss (vopa-test-rss-kb) (vopa-test-leak-check))))

(defconst control-helpers-dir
  (file-name-directory (or load-file-name buffer-file-name)))

(defun control-helpers-in-emacs (env form)
  "Evaluate FORM in a fresh Emacs with ENV added to its environment.
The module and this file are loaded first.  Return FORM's value; fail,
showing the process's errors, when it does not exit cleanly."
  (let* ((stderr (make-temp-file "control-helpers-stderr"))
         (process-environment
          (append env
                  (list (concat "VOPA_TEST_MODULE=" vopa-test-module)
                        (concat "VOPA_TEST_FAKE_DIR=" vopa-test-fake-dir))
                  process-environment))
         (program `(progn
                     (add-to-list 'load-path ,control-helpers-dir)
                     (require 'control-helpers)
                     (vopa-test-load-module)
                     (prin1 ,form))))
    (unwind-protect
        (with-temp-buffer
          (let ((status (call-process (expand-file-name invocation-name invocation-directory)
                                      nil (list t stderr) nil "--batch" "-Q" "--module-assertions"
                                      "--eval" (prin1-to-string program))))
            (unless (equal status 0)
              (ert-fail (list 'exit status (with-temp-buffer
                                             (insert-file-contents stderr)
                                             (buffer-string)))))
            (car (read-from-string (buffer-string)))))
      (delete-file stderr))))

(defun control-helpers-on-fake (form &optional scenario)
  "Evaluate FORM in a fresh Emacs whose module runs on the fake libmpv.
SCENARIO, when given, is the fake's scenario from its first instance on."
  (control-helpers-in-emacs
   (list (concat "VOPA_FAKE_MPV_SCENARIO=" (or scenario "")))
   `(progn
      (unless (vopa-video-mpv--native-available-p (vopa-test-fake-library))
        (error "The fake libmpv does not load"))
      ,form)))

(defun control-helpers-fake-int (player name)
  "The fake's integer property NAME, read through PLAYER."
  (vopa-video-mpv--native-get-property player name 'int))

(defun control-helpers-calls-during (player functions thunk)
  "Call THUNK; return how often each of FUNCTIONS of the fake ran meanwhile.
An error that THUNK signals is caught and returned in place of its value:
the result is (VALUE-OR-ERROR . COUNTS)."
  (let* ((read (lambda ()
                 (mapcar (lambda (f) (control-helpers-fake-int player (concat "fake-calls/" f)))
                         functions)))
         (before (funcall read))
         (value (condition-case err (funcall thunk) (error (list 'error (car err)))))
         (after (funcall read)))
    ;; Each counter read is an mpv_get_property call of its own.
    (cons value (cl-mapcar (lambda (f a b)
                             (- a b (if (equal f "mpv_get_property") (length functions) 0)))
                           functions after before))))

(defun control-helpers-clean-p (player)
  "Non-nil when the fake holds nothing that the module should have freed
and the leak checker (in builds that have one) finds nothing."
  (and (eql (control-helpers-fake-int player "fake-outstanding-allocs") 0)
       (not (vopa-test-leak-check))))

(provide 'control-helpers)
;;; control-helpers.el ends here
