;;; reload-load.el --- What the refresh holds Emacs as a file loaded again loads  -*- lexical-binding: t; -*-

;;; Commentary:
;; `g' loads the file again at its position; once it has loaded, the
;; refresh puts libmpv's start option back, while libmpv's core still
;; opens the file (from `file-loaded' to the playback restart it takes a
;; command only between its steps).  This plays a file with sound through
;; libmpv's own audio outputs, presses `g' again and again, and prints,
;; over the tries, the median and worst of the longest event handling of
;; the refreshes from the key to the reloaded file's playback, against
;; the same over as long a span of plain playback (the baseline).
;;
;;   emacs --batch -Q -L lisp -l bench/reload-load.el -f vopa-bench-reload-load
;;
;; VOPA_BENCH_TRIES (default 10) sets the tries; VOPA_VIDEO_MPV_MODULE
;; the module.

;;; Code:

(require 'cl-lib)
(load (expand-file-name "common" (file-name-directory load-file-name)) nil t)

(defvar vopa-video-mpv-resume)

(defvar vopa-bench-longest 0.0
  "The longest event handling of a refresh since it was last reset, in ms.")

(defun vopa-bench-time-handling (handle session)
  "Call HANDLE on SESSION, noting its time in `vopa-bench-longest'."
  (let ((start (float-time)))
    (prog1 (funcall handle session)
      (setq vopa-bench-longest (max vopa-bench-longest (* 1000 (- (float-time) start)))))))

(defun vopa-bench-reload-wait (predicate)
  "Let the refreshes run until PREDICATE gives non-nil, 10 s at most."
  (let ((deadline (+ (float-time) 10)))
    (while (and (not (funcall predicate)) (< (float-time) deadline))
      (sleep-for 0.005))))

(defun vopa-bench-reload-once (session)
  "Press g in SESSION's buffer; return (RELOAD . PLAIN), the longest handling, ms.
PLAIN is over as long a span of plain playback right after."
  (setq vopa-bench-longest 0.0)
  (let ((start (float-time)))
    (vopa-video-mpv-reload)
    (vopa-bench-reload-wait (lambda () (and (null (vopa-video-mpv--session-reload-start session))
                                     (vopa-video-mpv--settled-p session))))
    (let ((reload vopa-bench-longest)
          (span (- (float-time) start)))
      (setq vopa-bench-longest 0.0)
      (sleep-for span)
      (cons reload vopa-bench-longest))))

(defun vopa-bench-reload-load ()
  "Print how long the refreshes hold Emacs while a file that g reloads opens."
  (let ((dir (make-temp-file "vopa-bench-reload-" t))
        (tries (string-to-number (or (getenv "VOPA_BENCH_TRIES") "10"))))
    (unwind-protect
        (progn
          (require 'vopa-video-mpv)
          (vopa-bench-use-module)
          (setq vopa-video-mpv-resume nil)
          (vopa-video-mpv--load-module)
          (advice-add 'vopa-video-mpv--handle-events :around #'vopa-bench-time-handling)
          (let* ((buffer (vopa-video-mpv-play (vopa-bench-make-video dir 640 360 30)))
                 (session (buffer-local-value 'vopa-video-mpv--current buffer)))
            (unwind-protect
                (with-current-buffer buffer
                  (vopa-video-mpv--resize session (vopa-bench-batch-box session))
                  (vopa-bench-reload-wait (lambda () (vopa-video-mpv--settled-p session)))
                  (sleep-for 1)
                  (let* ((rows (cl-loop repeat tries collect (vopa-bench-reload-once session)))
                         (reloads (sort (mapcar #'car rows) #'<))
                         (plains (sort (mapcar #'cdr rows) #'<)))
                    (vopa-bench-say "longest event handling, %d tries: after g %.1f ms (worst %.1f), plain playback %.1f ms (worst %.1f); ratio of medians %.2f"
                                    tries (nth (/ tries 2) reloads) (car (last reloads))
                                    (nth (/ tries 2) plains) (car (last plains))
                                    (/ (nth (/ tries 2) reloads) (max 0.1 (nth (/ tries 2) plains))))))
              (kill-buffer buffer))))
      (advice-remove 'vopa-video-mpv--handle-events #'vopa-bench-time-handling)
      (delete-directory dir t))))

;;; reload-load.el ends here
