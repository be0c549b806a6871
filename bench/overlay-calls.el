;;; overlay-calls.el --- How long the module's overlay calls hold Emacs's thread  -*- lexical-binding: t; -*-

;;; Commentary:
;; Loaded with `bench/package-bench --load bench/overlay-calls.el'.  Times
;; every call of the module's overlay functions (and of its player
;; creation and teardown) over the whole run, and writes one line to
;; REPORT.trace: for each function, its calls, the median and the worst
;; time, ms.

;;; Code:

(require 'subr-x)

(defvar vopa-calls--times (make-hash-table :test 'eq)
  "Each timed function's call times, ms, newest first.")

(dolist (name '(vopa-video-mpv--native-gpu-available-p vopa-video-mpv--native-create-gpu
                vopa-video-mpv--native-gpu-configure vopa-video-mpv--native-gpu-redraw
                vopa-video-mpv--native-destroy))
  (let ((name name))
    (advice-add name :around
                (lambda (function &rest args)
                  (let ((start (float-time)))
                    (unwind-protect (apply function args)
                      (push (* 1000 (- (float-time) start)) (gethash name vopa-calls--times)))))
                '((name . vopa-calls)))))

(advice-add 'vopa-probe--report :after
            (lambda (file _start)
              (with-temp-file (concat file ".trace")
                (maphash (lambda (name times)
                           (let ((sorted (sort (copy-sequence times) #'<)))
                             (insert (format "%s n %d median %.2f worst %.2f; "
                                             (string-remove-prefix "vopa-video-mpv--native-" (symbol-name name))
                                             (length sorted) (nth (/ (length sorted) 2) sorted)
                                             (car (last sorted))))))
                         vopa-calls--times)))
            '((name . vopa-calls)))

;;; overlay-calls.el ends here
