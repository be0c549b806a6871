;;; control-helpers.el --- Helpers for the player and control suites  -*- lexical-binding: t; -*-

;;; Commentary:
;; The fake libmpv can only be loaded by a process that has loaded no
;; libmpv yet, so its cases run in a fresh Emacs: `control-helpers-on-fake'
;; evaluates a form there, with this file loaded, and returns its value.

;;; Code:

(require 'vopa-test-helpers)

(defconst control-helpers-rss-noise-kb 1024
  "Growth of resident memory over a block of cycles that still counts as noise.
A leaked libmpv instance costs megabytes a cycle, so it grows every block;
the allocator's one-off jumps under load do not.  The module's own small
leaks are for the sanitizer build's leak check to find.")

(defconst control-helpers-cycle-block 25
  "Cycles between two readings of resident memory.")

(defun control-helpers-thread-names ()
  "The names of this process's threads, sorted."
  (sort (delq nil
              (mapcar (lambda (task)
                        ;; A thread may end between the listing and the
                        ;; read: the open then fails with ENOENT, or the
                        ;; read with ESRCH.
                        (ignore-error file-error
                          (with-temp-buffer
                            (insert-file-contents (format "/proc/self/task/%s/comm" task))
                            (string-trim (buffer-string)))))
                      (directory-files "/proc/self/task" nil "\\`[0-9]+\\'")))
        #'string<))

(defun control-helpers-baseline-threads ()
  "This process's thread names, the sanitizer runtime's own included.
ThreadSanitizer starts its thread at the first thread created; a Lisp
thread run to its end makes that happen now, and is waited out."
  (thread-join (make-thread #'ignore "vopa-warm-up"))
  (vopa-test-wait (lambda () (not (member "vopa-warm-up" (control-helpers-thread-names)))) 5)
  (control-helpers-thread-names))

(defun control-helpers-threads-settle (names)
  "Wait until this process's threads are NAMES again; return their names.
libmpv runs its Lua scripts on detached threads, which may still be
ending when the instance's destruction has returned; a leaked instance
keeps its threads for good."
  ;; Generous: a loaded machine can keep a thread's last steps waiting.
  (vopa-test-wait (lambda () (equal (control-helpers-thread-names) names)) 20)
  (control-helpers-thread-names))

(defun control-helpers-cycle (load)
  "Create a player, play a source to file-loaded when LOAD, destroy it.
Wait for its last threads to end, so that cycles do not overlap."
  (let ((player (vopa-test-create))
        (vopa-test-seen-events nil))
    (unless player
      (error "No player"))
    (when load
      (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
      (unless (vopa-test-wait-event player 'file-loaded)
        (error "No file-loaded")))
    (vopa-video-mpv--native-destroy player)
    (control-helpers-threads-settle '("emacs"))))

(defun control-helpers-cycles (count)
  "COUNT create/destroy cycles, every other one playing a source.
Return (THREADS-BEFORE THREADS-AFTER RSS-READINGS-KB LEAKS): the threads as
lists of names, resident memory before and after each block of
`control-helpers-cycle-block' cycles."
  ;; Warm up: libmpv, Emacs and glibc settle in the first cycles.
  (dotimes (i 20)
    (control-helpers-cycle (= (% i 2) 0)))
  (garbage-collect)
  (let* ((threads (control-helpers-threads-settle '("emacs")))
         (readings (list (vopa-test-rss-kb))))
    (dotimes (i count)
      (control-helpers-cycle (= (% i 2) 0))
      (when (= (% (1+ i) control-helpers-cycle-block) 0)
        (garbage-collect)
        (push (vopa-test-rss-kb) readings)))
    (list threads (control-helpers-threads-settle threads)
          (nreverse readings) (vopa-test-leak-check))))

(defun control-helpers-rss-growths (readings)
  "Growth in kB between successive RSS READINGS."
  (cl-mapcar #'- (cdr readings) readings))

(defconst control-helpers-dir
  (file-name-directory (or load-file-name buffer-file-name)))

(defvar control-helpers-time-limit 600
  "Seconds a child Emacs of `control-helpers-in-emacs' may run before it is
killed, so that a hang fails its test instead of holding the suite.")

(defun control-helpers-in-emacs (env form)
  "Evaluate FORM in a fresh Emacs with ENV added to its environment.
The module and this file are loaded first.  Return FORM's value; fail,
showing the process's errors, when it does not exit cleanly or outlives
`control-helpers-time-limit'."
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
          (let ((status (call-process "timeout" nil (list t stderr) nil
                                      "-k" "5" (number-to-string control-helpers-time-limit)
                                      (expand-file-name invocation-name invocation-directory)
                                      "--batch" "-Q" "--module-assertions"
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
  (vopa-test-reaped)
  (and (eql (control-helpers-fake-int player "fake-outstanding-allocs") 0)
       (not (vopa-test-leak-check))))

(provide 'control-helpers)
;;; control-helpers.el ends here
