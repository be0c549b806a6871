;;; control-helpers.el --- Helpers for the player and control suites  -*- lexical-binding: t; -*-

;;; Commentary:
;; The fake libmpv can only be loaded by a process that has loaded no
;; libmpv yet, so its cases run in a fresh Emacs: `control-helpers-on-fake'
;; evaluates a form there, with this file loaded, and returns its value.

;;; Code:

(require 'vopa-test-helpers)

(defconst control-helpers-rss-noise-kb 8192
  "Growth of resident memory that still counts as noise.")

(defconst control-helpers-dir
  (file-name-directory (or load-file-name buffer-file-name)))

(defun control-helpers-on-fake (form &optional scenario)
  "Evaluate FORM in a fresh Emacs whose module runs on the fake libmpv.
SCENARIO, when given, is the fake's scenario from its first instance on.
Return FORM's value; fail when the process does not exit cleanly."
  (let ((result
         (vopa-test-emacs
          (list (concat "VOPA_FAKE_MPV_SCENARIO=" (or scenario ""))
                (concat "VOPA_TEST_MODULE=" vopa-test-module)
                (concat "VOPA_TEST_FAKE_DIR=" vopa-test-fake-dir))
          `(progn
             (add-to-list 'load-path ,control-helpers-dir)
             (require 'control-helpers)
             (vopa-test-load-module)
             (unless (vopa-video-mpv--native-available-p (vopa-test-fake-library))
               (error "The fake libmpv does not load"))
             (prin1 ,form)))))
    (should (equal (car result) 0))
    (cdr result)))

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
