;;; loading-keys.el --- What a key costs Emacs while a video loads  -*- lexical-binding: t; -*-

;;; Commentary:
;; From `file-loaded' to the first playback restart, libmpv's core answers
;; a read or a command only between its steps (trying the audio outputs
;; takes most of it).  This plays a two-entry playlist again and again,
;; and DELAY ms after the file has loaded times, each on a play of its own:
;;   baseline  a bare libmpv `playlist-next', the wait any command has then
;;   next      `vopa-video-mpv-playlist-next' (>)
;;   prev      `vopa-video-mpv-playlist-prev' (<), at the first entry
;;   reload    `vopa-video-mpv-reload' (g)
;;   link      the Org link to the position (`org-store-link' in a video)
;; and prints the median of each, its ratio to the baseline's median,
;; and the worst try.
;;
;;   emacs --batch -Q -L lisp -l bench/loading-keys.el -f vopa-bench-loading-keys
;;
;; VOPA_BENCH_DELAYS (ms, default "5 30 80") and VOPA_BENCH_TRIES
;; (default 5) change the rows; VOPA_VIDEO_MPV_MODULE the module.

;;; Code:

(require 'cl-lib)
(load (expand-file-name "common" (file-name-directory load-file-name)) nil t)

(defvar vopa-bench-loaded-at nil
  "When the events last told that a file had loaded.")

(defun vopa-bench-note-loaded (events)
  "Note in `vopa-bench-loaded-at' a `file-loaded' among EVENTS; return EVENTS."
  (when (cl-find 'file-loaded events :key (lambda (event) (plist-get event :event)))
    (setq vopa-bench-loaded-at (float-time)))
  events)

(defconst vopa-bench-keys
  `(("baseline" . ,(lambda (session)
                     (vopa-video-mpv--native-command (vopa-video-mpv--session-player session)
                                                     '("playlist-next"))))
    ("next" . ,(lambda (_session) (vopa-video-mpv-playlist-next)))
    ("prev" . ,(lambda (_session) (vopa-video-mpv-playlist-prev)))
    ("reload" . ,(lambda (_session) (vopa-video-mpv-reload)))
    ("link" . ,(lambda (session) (vopa-video-mpv-org--link-parts session))))
  "What is timed, by name: a function called with the session, in its buffer.")

(defun vopa-bench-key-once (sources delay key)
  "Play SOURCES; DELAY s after the first has loaded, time KEY; return ms."
  (setq vopa-bench-loaded-at nil)
  (let* ((buffer (vopa-video-mpv-play sources))
         (session (buffer-local-value 'vopa-video-mpv--current buffer))
         (deadline (+ (float-time) 5)))
    (unwind-protect
        (progn
          (while (and (not vopa-bench-loaded-at) (< (float-time) deadline))
            (vopa-video-mpv--take-events session)
            (sleep-for 0.001))
          (while (< (float-time) (+ (or vopa-bench-loaded-at 0) delay))
            (sleep-for 0.001))
          (with-current-buffer buffer
            (let ((start (float-time)))
              (condition-case err (funcall key session)
                ;; Last entry, no position yet: said, as to a user.
                (user-error (vopa-bench-say "%s" (error-message-string err))))
              (* 1000 (- (float-time) start)))))
      (kill-buffer buffer))))

(defun vopa-bench-loading-keys ()
  "Print what each key costs while a file loads, delay by delay."
  (let* ((dir (make-temp-file "vopa-bench-keys-" t))
         (delays (mapcar #'string-to-number
                         (split-string (or (getenv "VOPA_BENCH_DELAYS") "5 30 80"))))
         (tries (string-to-number (or (getenv "VOPA_BENCH_TRIES") "5"))))
    (unwind-protect
        (let ((sources (list (vopa-bench-make-video dir 640 360 10)
                             (vopa-bench-make-video dir 320 180 10))))
          (require 'vopa-video-mpv)
          (require 'ol)
          (vopa-bench-use-module)
          (setq vopa-video-mpv-resume-directory (expand-file-name "positions/" dir))
          (vopa-video-mpv--load-module)
          (advice-add 'vopa-video-mpv--native-poll-events :filter-return #'vopa-bench-note-loaded)
          (kill-buffer (vopa-video-mpv-play sources))
          (dolist (delay delays)
            (let ((rows
                   ;; (NAME MEDIAN . WORST)
                   (cl-loop for (name . key) in vopa-bench-keys
                            collect (let ((times (sort (cl-loop repeat tries
                                                                collect (vopa-bench-key-once
                                                                         sources (/ delay 1000.0) key))
                                                       #'<)))
                                      (cons name (cons (nth (/ tries 2) times) (car (last times))))))))
              (vopa-bench-say "after file-loaded + %3d ms: %s" delay
                              (mapconcat (lambda (row)
                                           (format "%s %.1f ms (%.2f, worst %.1f)" (car row) (cadr row)
                                                   (/ (cadr row) (max 0.1 (cadr (car rows))))
                                                   (cddr row)))
                                         rows ", ")))))
      (advice-remove 'vopa-video-mpv--native-poll-events #'vopa-bench-note-loaded)
      (delete-directory dir t))))

;;; loading-keys.el ends here
