;;; vopa-test-graphical.el --- ERT files in a graphical Emacs  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded by tests/run-lisp-test before the test file when it runs a
;; graphical Emacs (on $DISPLAY) instead of a batch one.  Messages also go
;; to standard error, where a batch Emacs would have put them, so that
;; ERT's report and the test's own output reach the log in the same form;
;; the tests run once the first frame is up, and Emacs leaves with ERT's
;; status as `ert-run-tests-batch-and-exit' would.

;;; Code:

(require 'ert)

(defun vopa-test-graphical--echo (message-fn format-string &rest args)
  "Call MESSAGE-FN with FORMAT-STRING and ARGS; copy the text to stderr."
  (let ((text (apply message-fn format-string args)))
    (when text
      (princ (concat text "\n") #'external-debugging-output))
    text))

(defun vopa-test-graphical--run ()
  (let ((status 1))
    (unwind-protect
        (let ((stats (ert-run-tests-batch t)))
          (setq status (if (zerop (ert-stats-completed-unexpected stats)) 0 1)))
      (kill-emacs status))))

(defun vopa-test-graphical-run ()
  "Run every loaded ERT test once the frame is up, then leave Emacs."
  (setq message-log-max 1000)
  (advice-add 'message :around #'vopa-test-graphical--echo)
  (run-with-timer 0.5 nil #'vopa-test-graphical--run))

(provide 'vopa-test-graphical)
;;; vopa-test-graphical.el ends here
