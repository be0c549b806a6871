;;; leaving-keys.el --- What playlist keys cost Emacs while a file opens  -*- lexical-binding: t; -*-

;;; Commentary:
;; The cases loading-keys.el leaves out, each on a play of its own, with
;; its median and its worst try, each also as a ratio to the baseline's
;; worst (the baseline's median is often near 0: whether the core is
;; still inside a step 30 ms after `file-loaded' varies from try to try):
;;   baseline  a bare libmpv `playlist-next' 30 ms after `file-loaded'
;;   late      the refresh that plays an entry picked (`>') before the
;;             first file started, taken 30 ms after `file-loaded'
;;   second    `<' 20 ms after a `>' pressed while a file plays
;;   remove    `d' on the last entry of the playlist buffer, and
;;   append    `a' of a file there, 30 ms after `file-loaded' of an
;;             entry gone to with `>'
;;
;;   emacs --batch -Q -L lisp -l bench/leaving-keys.el -f vopa-bench-leaving-keys
;;
;; VOPA_BENCH_TRIES (default 5) changes the tries; VOPA_VIDEO_MPV_MODULE
;; the module.

;;; Code:

(require 'cl-lib)
(load (expand-file-name "common" (file-name-directory load-file-name)) nil t)

(defun vopa-bench-leaving-ms (function)
  "Milliseconds that FUNCTION takes; a `user-error' is said."
  (let ((start (float-time)))
    (condition-case err (funcall function)
      (user-error (vopa-bench-say "%s" (error-message-string err))))
    (* 1000 (- (float-time) start))))

(defun vopa-bench-leaving-taken-p (session name)
  "Non-nil when SESSION's events taken but not handled hold one NAME."
  (cl-find name (vopa-video-mpv--session-taken session)
           :key (lambda (event) (plist-get event :event))))

(defun vopa-bench-leaving-after-load (session delay)
  "Take SESSION's events, not handling them, until DELAY s after `file-loaded'."
  (let ((deadline (+ (float-time) 5)))
    (while (and (not (vopa-bench-leaving-taken-p session 'file-loaded)) (< (float-time) deadline))
      (vopa-video-mpv--take-events session)
      (sleep-for 0.001)))
  (let ((at (+ (float-time) delay)))
    (while (< (float-time) at)
      (vopa-video-mpv--take-events session))))

(defun vopa-bench-leaving-settle (session)
  "Let SESSION's refreshes run until its file plays."
  (let ((deadline (+ (float-time) 5)))
    (while (and (not (vopa-video-mpv--session-settled session)) (< (float-time) deadline))
      (dotimes (_ 5) (sleep-for 0.01)))))

(defun vopa-bench-leaving-try (sources name)
  "Play SOURCES and time the case NAME once; return ms."
  (let* ((buffer (vopa-video-mpv-play sources))
         (session (buffer-local-value 'vopa-video-mpv--current buffer)))
    (unwind-protect
        (with-current-buffer buffer
          (pcase name
            ("baseline"
             (vopa-bench-leaving-after-load session 0.03)
             (vopa-bench-leaving-ms
              (lambda () (vopa-video-mpv--native-command (vopa-video-mpv--session-player session)
                                                         '("playlist-next")))))
            ("late"
             (vopa-video-mpv-playlist-next)
             (vopa-video-mpv--stop-timer session)
             (vopa-bench-leaving-after-load session 0.03)
             (vopa-bench-leaving-ms (lambda () (vopa-video-mpv--tick buffer))))
            ("second"
             (vopa-bench-leaving-settle session)
             (vopa-video-mpv-playlist-next)
             (let ((at (+ (float-time) 0.02)))
               (while (< (float-time) at) (sleep-for 0.001)))
             (vopa-bench-leaving-ms #'vopa-video-mpv-playlist-prev))
            ((or "remove" "append")
             (vopa-bench-leaving-settle session)
             (vopa-video-mpv-playlist-next)
             (vopa-video-mpv-playlist)
             (vopa-bench-leaving-after-load session 0.03)
             (goto-char (point-max))
             (forward-line -1)
             (vopa-bench-leaving-ms
              (if (equal name "remove")
                  #'vopa-video-mpv-playlist-remove
                (lambda () (vopa-video-mpv-playlist-append (list (car sources)))))))))
      (let ((list (vopa-video-mpv--playlist-buffer session)))
        (when list (kill-buffer list)))
      (kill-buffer buffer))))

(defun vopa-bench-leaving-keys ()
  "Print what each case costs Emacs, against the baseline."
  (let ((dir (make-temp-file "vopa-bench-leaving-" t))
        (tries (string-to-number (or (getenv "VOPA_BENCH_TRIES") "5"))))
    (unwind-protect
        (let ((sources (list (vopa-bench-make-video dir 640 360 10)
                             (vopa-bench-make-video dir 320 180 10))))
          (require 'vopa-video-mpv)
          (vopa-bench-use-module)
          (setq vopa-video-mpv-resume-directory (expand-file-name "positions/" dir))
          (vopa-video-mpv--load-module)
          (kill-buffer (vopa-video-mpv-play sources))
          (let* ((rows (cl-loop for name in '("baseline" "late" "second" "remove" "append")
                                collect (let ((times (sort (cl-loop repeat tries
                                                                    collect (vopa-bench-leaving-try
                                                                             (append sources sources) name))
                                                           #'<)))
                                          (list name (nth (/ tries 2) times) (car (last times))))))
                 (base (max 0.1 (nth 2 (car rows)))))
            (pcase-dolist (`(,name ,median ,worst) rows)
              (vopa-bench-say "%-8s median %6.1f ms (%.3f), worst %6.1f ms (%.3f)"
                              name median (/ median base) worst (/ worst base)))))
      (delete-directory dir t))))

;;; leaving-keys.el ends here
